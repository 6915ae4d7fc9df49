"""Runs the gateway for real: certificates and a group document made on the
spot, tools/corestub standing in for the core runtime on port 8000, and
linkwarden itself; plus raw and paho MQTT clients over TLS.

Used by the end-to-end tests and by the README's demo. Call with
/usr/bin/python3 (Debian's paho-mqtt lives there)."""

import base64
import hashlib
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import urllib.request

ROUTER_KRN = "krn:kvo:tessel:::function:DWRouter"
GATEWAY_KRN = "krn:kvo:tessel:::function:DWLinkwarden"
TOKEN = "e2e-token"
IPC_PORT = 8000
RELOAD_SUBJECT = "$kvo/duskwillow/lifecycle/reload"


def binary(name):
    build = os.environ.get("LW_BINARY_DIR") or os.path.join(
        os.path.dirname(__file__), "..", "..", "..", "build", "release")
    for rel in (f"functions/linkwarden/{name}", f"tools/corestub/{name}", name):
        path = os.path.join(build, rel)
        if os.path.exists(path):
            return os.path.abspath(path)
    raise FileNotFoundError(f"{name} is not built under {build}")


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def loopback_up():
    """Inside a fresh network namespace the loopback interface starts down."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_cert(directory, name, key_type="rsa", cn=None):
    """A self-signed certificate and its key; returns (cert, key) paths."""
    key = os.path.join(directory, f"{name}.key")
    cert = os.path.join(directory, f"{name}.crt")
    if key_type == "rsa":
        run("openssl", "genrsa", "-out", key, "2048")
    else:
        run("openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key)
    run("openssl", "req", "-x509", "-new", "-key", key, "-out", cert, "-days", "2",
        "-subj", f"/CN={cn or name}", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
    return cert, key


def fingerprint(cert_path):
    der = subprocess.run(["openssl", "x509", "-in", cert_path, "-outform", "DER"],
                         check=True, capture_output=True).stdout
    return hashlib.sha256(der).hexdigest()


def thing_krn(thing):
    return f"krn:kvo:iot:localRegion:123456789012:thing/{thing}"


def write_group(directory, fingerprints):
    """fingerprints: list of (thing name, fingerprint) in document order."""
    doc = {
        "Krn": "krn:kvo:duskwillow:localRegion:123456789012:group/e2e",
        "Version": "1",
        "GroupDefinitions": {
            "ClientCertFingerprints": {"Content": [
                {"Fingerprint": fp, "ThingKrn": thing_krn(t)} for t, fp in fingerprints]},
        },
    }
    with open(os.path.join(directory, "group.json"), "w") as f:
        json.dump(doc, f)


class Stub:
    """tools/corestub on the IPC port, driven through its control interface."""

    def __init__(self, port=IPC_PORT):
        self.port = port
        self.proc = subprocess.Popen([binary("corestub"), "--port", str(port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(port)

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method)
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(req, timeout=10) as r:
            return json.loads(r.read() or b"{}")

    def work(self, function, payload, custom):
        """Queues a work item whose client context carries the custom map."""
        context = base64.b64encode(json.dumps({"custom": custom}).encode()).decode()
        return self._call("POST", "/_stub/work", {
            "function": function, "payloadBase64": base64.b64encode(payload).decode(),
            "clientContext": context})["invocationId"]

    def received(self):
        return self._call("GET", "/_stub/received")

    def counters(self):
        return self._call("GET", "/_stub/counters")

    def invocations(self, function=ROUTER_KRN):
        return [i for i in self.received()["invocations"] if i["function"] == function]

    def wait_for(self, predicate, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.05)
        return predicate()

    def stop(self):
        stop_process(self.proc)


class Gateway:
    """linkwarden with its environment; port 8883 unless args say otherwise."""

    def __init__(self, workdir, server_cert, server_key, args=(), env=None, port=8883, wait=True):
        self.port = port
        environment = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "GROUP_DEFINITION_FILE_DIR": workdir,
            "ROUTER_FUNCTION_KRN": ROUTER_KRN,
            "DWC_MQTT_SERVER_CRT": server_cert,
            "DWC_MQTT_SERVER_KEY": server_key,
            "MY_FUNCTION_KRN": GATEWAY_KRN,
            "KVO_CONTAINER_AUTHORIZATION_TOKEN": TOKEN,
        }
        environment.update(env or {})
        environment = {k: v for k, v in environment.items() if v is not None}
        self.proc = subprocess.Popen([binary("linkwarden"), *args], env=environment,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if wait:
            wait_port(port, proc=self.proc)

    def wait_exit(self, timeout=15):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None, b"", b""
        return self.proc.returncode, out, err

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        stop_process(self.proc)


def stop_process(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            pass
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def wait_port(port, timeout=15, proc=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process ended with status {proc.returncode} before port {port} opened")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on port {port}")


# ---- MQTT over TLS, byte by byte ---------------------------------------------

def mqtt_string(s):
    b = s if isinstance(s, bytes) else s.encode()
    return struct.pack(">H", len(b)) + b


def remaining_length(n):
    out = bytearray()
    while True:
        byte = n % 128
        n //= 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def packet(first, body):
    return bytes([first]) + remaining_length(len(body)) + body


def connect_packet(client_id, name="MQTT", level=4, clean=True, keep_alive=30):
    flags = 0x02 if clean else 0
    return packet(0x10, mqtt_string(name) + bytes([level, flags]) + struct.pack(">H", keep_alive)
                  + mqtt_string(client_id))


def publish_packet(topic, payload, qos=0, retain=False, packet_id=1):
    body = mqtt_string(topic) + (struct.pack(">H", packet_id) if qos else b"") + payload
    return packet(0x30 | (qos << 1) | (1 if retain else 0), body)


def subscribe_packet(packet_id, filters):
    body = struct.pack(">H", packet_id) + b"".join(mqtt_string(f) + b"\x00" for f in filters)
    return packet(0x82, body)


def unsubscribe_packet(packet_id, filters):
    return packet(0xA2, struct.pack(">H", packet_id) + b"".join(mqtt_string(f) for f in filters))


PINGREQ = b"\xc0\x00"
DISCONNECT = b"\xe0\x00"


class RawClient:
    """A TLS client that writes and reads MQTT packets as bytes."""

    def __init__(self, port, cert, key, alpn=None, timeout=5):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if cert:
            ctx.load_cert_chain(cert, key)
        if alpn:
            ctx.set_alpn_protocols(alpn)
        raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk

    def read_packet(self):
        """Returns (first byte, body); EOFError when the server closed."""
        self._fill(2)
        mult, length, i = 1, 0, 1
        while True:
            self._fill(i + 1)
            byte = self.buf[i]
            length += (byte & 0x7F) * mult
            mult *= 128
            i += 1
            if not byte & 0x80:
                break
        self._fill(i + length)
        first, body = self.buf[0], self.buf[i:i + length]
        self.buf = self.buf[i + length:]
        return first, body

    def connect(self, client_id, **kw):
        """Sends CONNECT and returns the CONNACK return code."""
        self.send(connect_packet(client_id, **kw))
        first, body = self.read_packet()
        assert first == 0x20, f"expected CONNACK, got {first:#x}"
        return body[1]

    def closed(self, timeout=5):
        """True when the server ends the connection within the timeout."""
        self.sock.settimeout(timeout)
        try:
            while True:
                if not self.sock.recv(65536):
                    return True
        except (ssl.SSLError, ConnectionError):
            return True
        except socket.timeout:
            return False

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def parse_publish(first, body):
    """(topic, payload, retain, qos) of a PUBLISH packet."""
    assert first >> 4 == 3, f"expected PUBLISH, got {first:#x}"
    qos = (first >> 1) & 3
    tlen = struct.unpack(">H", body[:2])[0]
    topic = body[2:2 + tlen].decode()
    rest = body[2 + tlen + (2 if qos else 0):]
    return topic, rest, bool(first & 1), qos


def decode_context(text):
    return json.loads(base64.b64decode(text))


class World:
    """A temporary directory with a server certificate, device certificates
    listed in group.json, corestub and (optionally) linkwarden."""

    def __init__(self, devices=("dev1", "dev2"), key_types=None, extra=(), start_gateway=True,
                 args=(), env=None, port=8883):
        loopback_up()
        self.dir = tempfile.mkdtemp(prefix="linkwarden-e2e-")
        self.server_cert, self.server_key = make_cert(self.dir, "server")
        self.devices = {}
        listed = []
        for i, d in enumerate(devices):
            kt = (key_types or {}).get(d, "rsa" if i % 2 == 0 else "ec")
            cert, key = make_cert(self.dir, d, kt)
            self.devices[d] = (cert, key)
            listed.append((d, fingerprint(cert)))
        listed.extend(extra)
        write_group(self.dir, listed)
        self.stub = Stub()
        self.gateway = None
        self.port = port
        if start_gateway:
            self.start_gateway(args=args, env=env)

    def start_gateway(self, args=(), env=None, wait=True):
        self.gateway = Gateway(self.dir, self.server_cert, self.server_key, args=args, env=env,
                               port=self.port, wait=wait)
        return self.gateway

    def raw(self, device=None, **kw):
        cert, key = self.devices[device] if device else (None, None)
        return RawClient(self.port, cert, key, **kw)

    def route(self, device_id, subject, payload):
        return self.stub.work(GATEWAY_KRN, payload, {"subject": subject, "deviceId": device_id})

    def close(self):
        if self.gateway:
            self.gateway.stop()
        self.stub.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
