"""Runs the gateway for real: certificates and a group document made on the
spot, tools/corestub standing in for the core runtime on port 8000, and
linkwarden itself; plus a raw MQTT client over TLS that writes and reads
packets as bytes.

Used by the end-to-end tests (e2e.py). Call with /usr/bin/python3 (Debian's
paho-mqtt lives there). The IPC port is fixed, so one World at a time per
network namespace.

Every time limit given to a helper here is the one for a release build:
scaled() multiplies it by LW_E2E_TIME_FACTOR, which the test registration
raises for the sanitizer builds, and the helpers apply it themselves. A
helper that waits for something that should happen returns as soon as it
does; by default it waits PATIENCE seconds, which only a fault uses up."""

import base64
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

ROUTER_KRN = "krn:kvo:tessel:::function:DWRouter"
GATEWAY_KRN = "krn:kvo:tessel:::function:DWLinkwarden"
TOKEN = "e2e-token"
IPC_PORT = 8000
MQTT_PORT = 8883
RELOAD_SUBJECT = "$kvo/duskwillow/lifecycle/reload"
# The certificate of the readiness probe, listed for no thing.
PROBE = "readiness-probe"

# Sanitizer builds run the programs several times slower (the CMake
# registration says how much); this is the only place that knows it.
TIME_FACTOR = float(os.environ.get("LW_E2E_TIME_FACTOR") or 1)


def scaled(seconds):
    """A time limit of the release build, for the build under test."""
    return seconds * TIME_FACTOR


# Enough for a loaded two-core machine, where what takes milliseconds alone
# can take seconds.
PATIENCE = 30


# What a sanitizer build prints when it finds a fault.
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                   "WARNING: ThreadSanitizer")


def binary(name):
    build = os.environ.get("LW_BINARY_DIR") or os.path.join(
        os.path.dirname(__file__), "..", "..", "..", "build", "release")
    for rel in (f"functions/linkwarden/{name}", f"tools/corestub/{name}", f"bench/load/{name}", name):
        path = os.path.join(build, rel)
        if os.path.exists(path):
            return os.path.abspath(path)
    raise FileNotFoundError(f"{name} is not built under {build}")


def in_namespaces(script, *args):
    """Runs script with args again in network and PID namespaces of its own
    (a private loopback for the fixed ports; nothing it starts outlives it),
    and never returns then; returns True when already inside them, and False
    when they cannot be made (not root, no unshare)."""
    if os.environ.get("LW_E2E_NAMESPACE") == "1":
        return True
    if os.geteuid() != 0 or not shutil.which("unshare") or subprocess.run(
            ["unshare", "--net", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode:
        print("skipped: needs root and unshare for a network namespace of its own")
        return False
    os.environ["LW_E2E_NAMESPACE"] = "1"
    os.execvp("unshare", ["unshare", "--net", "--pid", "--fork", "--kill-child", "--mount-proc",
                          "/usr/bin/python3", os.path.abspath(script), *args])


def loopback_up():
    """Inside a fresh network namespace the loopback interface starts down."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ---- certificates and the group document -------------------------------------

def _key_command(key, key_type):
    if key_type == "rsa":
        return ["openssl", "genrsa", "-out", key, "2048"]
    return ["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key]


def _file_name(name):
    return name.replace("/", "_")[:100]


def make_certs(directory, key_types):
    """key_types: {name: "rsa" | "ec"}. Makes self-signed certificates, the keys
    in parallel (RSA keys take a while); returns {name: (cert, key)}."""
    procs, out = [], {}
    for name, key_type in key_types.items():
        key = os.path.join(directory, f"{_file_name(name)}.key")
        procs.append((name, key, subprocess.Popen(_key_command(key, key_type),
                                                  stdout=subprocess.DEVNULL,
                                                  stderr=subprocess.DEVNULL)))
    for name, key, proc in procs:
        if proc.wait() != 0:
            raise RuntimeError(f"openssl could not make the key {key}")
    for name, key, proc in procs:
        cert = os.path.join(directory, f"{_file_name(name)}.crt")
        subprocess.run(["openssl", "req", "-x509", "-new", "-key", key, "-out", cert, "-days", "2",
                        "-subj", f"/CN={_file_name(name)[:60]}",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        out[name] = (cert, key)
    return out


def make_cert(directory, name, key_type="rsa"):
    return make_certs(directory, {name: key_type})[name]


# The largest certificate of a padded chain: a few of them rather than one
# huge one, as a chain of intermediate certificates would be.
CHAIN_PIECE = 16 * 1024


def _padded_cert(directory, name, key, size):
    """A self-signed CA-like certificate of about size bytes of DER, padded
    with a private extension; returns its path."""
    cert = os.path.join(directory, f"{_file_name(name)}.crt")
    pad = max(size - 600, 1)
    for _ in range(4):
        subprocess.run(["openssl", "req", "-x509", "-new", "-key", key, "-out", cert, "-days", "2",
                        "-subj", f"/CN={_file_name(name)[:60]}",
                        "-addext", "basicConstraints=critical,CA:TRUE",
                        "-addext", f"1.3.6.1.4.1.55555.1=ASN1:FORMAT:HEX,OCTETSTRING:{'a5' * pad}"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        got = len(der(cert))
        if got == size or pad + size - got < 1:
            break
        pad += size - got
    return cert


def make_chain(directory, name, kib, key_type="ec"):
    """A certificate for name whose file holds a chain of about kib KiB of
    DER in all: the leaf, then as many CA-like certificates padded with a
    large extension (each at most CHAIN_PIECE bytes) as it takes. All are
    self-signed: the gateway takes any chain at the handshake and judges
    only the leaf's fingerprint at CONNECT. Returns (chain file, key); the
    file holds the leaf first, so fingerprint() of it is the leaf's."""
    leaf, key = make_cert(directory, name, key_type)
    rest = round(kib * 1024) - len(der(leaf))
    if rest <= 0:
        return leaf, key
    pieces = -(-rest // CHAIN_PIECE)
    ca_key = os.path.join(directory, f"{_file_name(name)}-ca.key")
    subprocess.run(_key_command(ca_key, "ec"), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    chain = os.path.join(directory, f"{_file_name(name)}-chain.pem")
    with open(chain, "w") as out:
        with open(leaf) as f:
            out.write(f.read())
        for i in range(pieces):
            size = rest // pieces + (rest % pieces if i == pieces - 1 else 0)
            with open(_padded_cert(directory, f"{name}-ca{i}", ca_key, size)) as f:
                out.write(f.read())
    return chain, key


def chain_der_size(chain_path):
    """Bytes of DER of every certificate in a PEM file."""
    with open(chain_path) as f:
        text = f.read()
    marker = "-----END CERTIFICATE-----"
    total = 0
    for block in text.split(marker)[:-1]:
        pem = block[block.index("-----BEGIN CERTIFICATE-----"):] + marker + "\n"
        total += len(subprocess.run(["openssl", "x509", "-outform", "DER"], input=pem.encode(),
                                    check=True, capture_output=True).stdout)
    return total


def der(cert_path):
    return subprocess.run(["openssl", "x509", "-in", cert_path, "-outform", "DER"],
                          check=True, capture_output=True).stdout


def fingerprint(cert_path):
    return hashlib.sha256(der(cert_path)).hexdigest()


def thing_krn(thing):
    return f"krn:kvo:iot:localRegion:123456789012:thing/{thing}"


def write_group(directory, entries):
    """entries: list of (ThingKrn, fingerprint) in document order."""
    doc = {
        "Krn": "krn:kvo:duskwillow:localRegion:123456789012:group/e2e",
        "Version": "1",
        "GroupDefinitions": {
            "ClientCertFingerprints": {"Content": [
                {"Fingerprint": fp, "ThingKrn": krn} for krn, fp in entries]},
        },
    }
    with open(os.path.join(directory, "group.json"), "w") as f:
        json.dump(doc, f)


# ---- processes ----------------------------------------------------------------

def passed_environment():
    """The sanitizers' settings reach the programs under test."""
    return {k: v for k, v in os.environ.items()
            if k in ("PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "ASAN_SYMBOLIZER_PATH",
                     "TSAN_OPTIONS")}


def stop_process(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=scaled(3))
        except subprocess.TimeoutExpired:
            pass
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def wait_port(port, timeout=PATIENCE, proc=None):
    """A TCP connection that is made and closed. Only for corestub: a gateway
    logs an ERROR line for a connection that ends before its TLS handshake
    (wait_mqtt is for the gateway)."""
    deadline = time.time() + scaled(timeout)
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process ended with status {proc.returncode} before port {port} opened")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError(f"nothing listens on port {port}")


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_until(predicate, timeout=PATIENCE, step=0.02):
    deadline = time.time() + scaled(timeout)
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Logged:
    """A process whose standard output and error go to files (a pipe nobody
    reads could stall a sanitizer report)."""

    def __init__(self, cmd, workdir, tag, env=None, preexec_fn=None):
        self.out_path = os.path.join(workdir, f"{tag}.stdout")
        self.err_path = os.path.join(workdir, f"{tag}.stderr")
        # A process group of its own, to end all it started; not a session of
        # its own: with the scheduler's automatic grouping each session is a
        # group that shares the CPUs with the others, and on a loaded machine
        # such a group was seen to get no CPU at all for minutes.
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, env=env, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                         preexec_fn=preexec_fn, process_group=0)

    def kill(self):
        """Ends the process and whatever it started."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read()

    def sanitizer_report(self):
        text = self.stderr().decode(errors="replace")
        return text if any(mark in text for mark in SANITIZER_MARKS) else ""


class Stub(Logged):
    """tools/corestub on the IPC port, driven through its control interface;
    args: further options (--stall-logs)."""

    def __init__(self, workdir, port=IPC_PORT, args=()):
        self.port = port
        super().__init__([binary("corestub"), "--port", str(port), *args], workdir, "corestub",
                         env=passed_environment())
        wait_port(port, proc=self.proc)
        # One kept-alive control connection per thread.
        self._local = threading.local()
        self._conns = []

    def _call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        for attempt in range(2):
            conn = getattr(self._local, "conn", None)
            if conn is None:
                conn = self._local.conn = http.client.HTTPConnection("127.0.0.1", self.port,
                                                                      timeout=scaled(PATIENCE))
                self._conns.append(conn)
            try:
                conn.request(method, path, body=data,
                             headers={"Content-Type": "application/json"} if data else {})
                r = conn.getresponse()
                payload = r.read()
                if r.status != 200:
                    raise RuntimeError(f"corestub {method} {path}: {r.status} {payload[:200]!r}")
                return json.loads(payload or b"{}")
            except (http.client.HTTPException, ConnectionError):
                conn.close()
                self._local.conn = None
                if attempt:
                    raise

    def work(self, function, payload, custom):
        """Queues a work item whose client context carries the custom map, or
        is the given bytes as its JSON text."""
        text = custom if isinstance(custom, bytes) else json.dumps({"custom": custom}).encode()
        context = base64.b64encode(text).decode()
        return self._call("POST", "/_stub/work", {
            "function": function, "payloadBase64": base64.b64encode(payload).decode(),
            "clientContext": context})["invocationId"]

    def script(self, method, path, **answer):
        """The next requests to method and path get this answer instead
        (status, body, truncate, stall, times, ...)."""
        return self._call("POST", "/_stub/script", {"method": method, "path": path, **answer})

    def release(self):
        """Answers every stalled request as it would have been; how many."""
        return self._call("POST", "/_stub/release", {})["released"]

    def received(self, lean=False):
        """Everything recorded; lean: payloads and batch bodies by their size."""
        return self._call("GET", "/_stub/received?lean" if lean else "/_stub/received")

    def counters(self):
        return self._call("GET", "/_stub/counters")

    def ipc_requests(self):
        """Requests to the IPC interface, the log service's left out."""
        return [r for r in self.received()["requests"]
                if not r["target"].startswith("/2016-11-01/skylantern/logs")]

    def log_events(self):
        """Every event the log service took, in the order received."""
        return [e for b in self.received(lean=True)["logBatches"] for e in b["events"]]

    def log_messages(self):
        """The log lines the log service took, in the order received."""
        return [e["message"] for e in self.log_events()]

    def invocations(self, function=ROUTER_KRN, lean=False):
        return [i for i in self.received(lean)["invocations"] if i["function"] == function]

    def answer(self, invocation_id):
        """("result" | "error", record) once the gateway answered the work item."""
        got = self.received()
        for kind, key in (("result", "workResults"), ("error", "handlerErrors")):
            for record in got[key]:
                if record["invocationId"] == invocation_id:
                    return kind, record
        return None

    def wait_answer(self, invocation_id, timeout=PATIENCE):
        return wait_until(lambda: self.answer(invocation_id), timeout, step=0.05)

    def stop(self):
        for conn in self._conns:
            conn.close()
        stop_process(self.proc)


class Gateway(Logged):
    """linkwarden with its environment. env entries set to None are left out;
    wrapper: a command that runs it (strace); probe: the (certificate, key)
    with which wait=True finds out that it serves (see mqtt_answers)."""

    def __init__(self, workdir, server_cert, server_key, args=(), env=None, port=MQTT_PORT,
                 wait=True, preexec_fn=None, wrapper=(), probe=None):
        self.port = port
        self.probe = probe or (server_cert, server_key)
        self.wrapped = bool(wrapper)
        self.expected_exit = False
        environment = passed_environment()
        environment.update({
            "GROUP_DEFINITION_FILE_DIR": workdir,
            "ROUTER_FUNCTION_KRN": ROUTER_KRN,
            "DWC_MQTT_SERVER_CRT": server_cert,
            "DWC_MQTT_SERVER_KEY": server_key,
            "MY_FUNCTION_KRN": GATEWAY_KRN,
            "KVO_CONTAINER_AUTHORIZATION_TOKEN": TOKEN,
        })
        environment.update(env or {})
        environment = {k: v for k, v in environment.items() if v is not None}
        super().__init__([*wrapper, binary("linkwarden"), *args], workdir, f"linkwarden-{time.monotonic_ns()}",
                         env=environment, preexec_fn=preexec_fn)
        if wait:
            self.wait_serving()

    def wait_serving(self, timeout=PATIENCE):
        """Waits until it answers MQTT on its port; fails when it ends first."""
        wait_mqtt(self.port, *self.probe, timeout=timeout, proc=self.proc)

    def wait_exit(self, timeout=PATIENCE):
        """The exit status, or None while it still runs; an ending waited for
        here is not a fault."""
        self.expected_exit = True
        try:
            return self.proc.wait(timeout=scaled(timeout))
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        # SIGTERM is caught and left without effect by design.
        if self.proc.poll() is None:
            self.expected_exit = True
        self.kill()
        # Under a wrapper the gateway is not the process waited for: it may
        # still be tearing down, its socket still listening, and the next
        # gateway's first device would reach it instead.
        if self.wrapped:
            assert wait_until(lambda: not port_open(self.port)), "the stopped gateway still listens"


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


def connect_packet(client_id, name="MQTT", level=4, clean=True, keep_alive=30, will=None, user=None,
                   password=None):
    """will: (topic, message) or None."""
    flags = 0x02 if clean else 0
    tail = mqtt_string(client_id)
    if will is not None:
        flags |= 0x04
        tail += mqtt_string(will[0]) + mqtt_string(will[1])
    if user is not None:
        flags |= 0x80
        tail += mqtt_string(user)
    if password is not None:
        flags |= 0x40
        tail += mqtt_string(password)
    return packet(0x10, mqtt_string(name) + bytes([level, flags]) + struct.pack(">H", keep_alive) + tail)


def publish_packet(topic, payload, qos=0, retain=False, packet_id=1):
    body = mqtt_string(topic) + (struct.pack(">H", packet_id) if qos else b"") + payload
    return packet(0x30 | (qos << 1) | (1 if retain else 0), body)


def subscribe_packet(packet_id, filters):
    body = struct.pack(">H", packet_id) + b"".join(mqtt_string(f) + b"\x00" for f in filters)
    return packet(0x82, body)


def unsubscribe_packet(packet_id, filters):
    return packet(0xA2, struct.pack(">H", packet_id) + b"".join(mqtt_string(f) for f in filters))


PINGREQ = b"\xc0\x00"
PINGRESP = (0xD0, b"")
DISCONNECT = b"\xe0\x00"


class MemoryTls:
    """TLS over memory BIOs on a connected socket, with the calls of an
    ssl.SSLSocket that RawClient and the cases make. Its handshake is made
    by hand, so that the client's second flight (its certificate, key
    exchange and Finished) can leave late: second_flight_delay seconds after
    the server's flight has arrived whole."""

    def __init__(self, ctx, raw, second_flight_delay):
        self.raw = raw
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
        flights, arrived = 0, None
        while True:
            try:
                self.tls.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            out = self.outgoing.read()
            if out:
                flights += 1
                if flights == 2:
                    time.sleep(max(arrived + second_flight_delay - time.monotonic(), 0))
                raw.sendall(out)
            if done:
                return
            arrived = self._take()

    def _take(self):
        """Reads what the socket has into the TLS object; the time it came."""
        chunk = self.raw.recv(65536)
        if chunk:
            self.incoming.write(chunk)
        else:
            self.incoming.write_eof()
        return time.monotonic()

    def sendall(self, data):
        self.tls.write(data)
        self.raw.sendall(self.outgoing.read())

    def recv(self, n):
        """As SSLSocket.recv: b"" at the end, close_notify or not."""
        while True:
            try:
                return self.tls.read(n)
            except ssl.SSLWantReadError:
                if self.incoming.eof:
                    return b""
                self._take()
            except (ssl.SSLEOFError, ssl.SSLZeroReturnError):
                return b""

    def settimeout(self, seconds):
        self.raw.settimeout(seconds)

    def setblocking(self, flag):
        self.raw.setblocking(flag)

    def getsockname(self):
        return self.raw.getsockname()

    def getpeername(self):
        return self.raw.getpeername()

    def getpeercert(self, binary_form=False):
        return self.tls.getpeercert(binary_form)

    def close(self):
        self.raw.close()


SO_SNDBUFFORCE = 32  # Linux; Python's socket module does not name it


def set_send_buffer(sock, size):
    """A send buffer that holds about size bytes of data (the kernel
    doubles what it is given, for its own overhead); beyond
    net.core.wmem_max only as root."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, SO_SNDBUFFORCE, size)
    except PermissionError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, size)


class RawClient:
    """A TLS client that writes and reads MQTT packets as bytes. rcvbuf makes
    the socket's receive buffer small, for a device that stops reading;
    sndbuf makes its send buffer hold that many bytes (beyond the system's
    maximum, as root), for a device whose messages wait unread; source
    binds the socket to that address before connecting (any
    127.x.y.z on loopback); second_flight_delay (seconds) makes the client's
    second handshake flight leave that long after the server's flight has
    arrived (see MemoryTls)."""

    def __init__(self, port, cert, key, alpn=None, timeout=PATIENCE, rcvbuf=None, sndbuf=None, source=None,
                 second_flight_delay=0):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if cert:
            ctx.load_cert_chain(cert, key)
        if alpn:
            ctx.set_alpn_protocols(alpn)
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if sndbuf:
            set_send_buffer(raw, sndbuf)
        raw.settimeout(scaled(timeout))
        try:
            if source:
                raw.bind((source, 0))
            raw.connect(("127.0.0.1", port))
            if second_flight_delay:
                self.sock = MemoryTls(ctx, raw, second_flight_delay)
            else:
                self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        except BaseException:
            raw.close()
            raise
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk

    def read_packet(self, timeout=PATIENCE):
        """(first byte, body); EOFError when the server closed, socket.timeout
        when nothing whole came in time."""
        return self.read_packet_by(time.time() + scaled(timeout))

    def read_packet_by(self, deadline):
        """read_packet with a deadline in time.time()'s terms, already scaled."""
        self.sock.settimeout(max(deadline - time.time(), 0.001))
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
        assert (first, len(body)) == (0x20, 2), f"expected CONNACK, got {first:#x} {body!r}"
        assert body[0] == 0, f"CONNACK's first byte is {body[0]}"
        return body[1]

    def packets_until_closed(self, timeout=PATIENCE):
        """The packets read before the server ended the connection, or None
        when it is still open after the timeout."""
        got = []
        deadline = time.time() + scaled(timeout)
        try:
            while True:
                if time.time() >= deadline:
                    return None
                got.append(self.read_packet_by(deadline))
        except (EOFError, ssl.SSLError, ConnectionError):
            return got
        except socket.timeout:
            return None

    def ping(self, timeout=PATIENCE):
        """True when PINGREQ is answered by PINGRESP as the next packet."""
        self.send(PINGREQ)
        return self.read_packet(timeout) == PINGRESP

    def stalled(self):
        """True while bytes wait on both sides: unread in this socket and
        unsent or unacknowledged in the server's socket toward it. For a
        client that does not read, the server's writer is then held up."""
        mine, theirs = self.sock.getsockname()[1], self.sock.getpeername()[1]
        here, there = tcp_queues(mine, theirs), tcp_queues(theirs, mine)
        return bool(here and there and here[1] > 0 and there[0] > 0)

    def peer_certificate(self):
        return self.sock.getpeercert(binary_form=True)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def mqtt_answers(port, cert, key):
    """True when a server on the port completes a TLS handshake and answers a
    CONNECT. The gateway takes any client certificate at the handshake and
    judges it at CONNECT: the probe's certificate is listed for no thing and
    its identifier is empty, so the CONNECT is refused, which changes no table
    and logs nothing above DEBUG. A bare TCP probe would instead end the
    connection before the handshake, which the gateway rightly logs as an
    ERROR line."""
    try:
        c = RawClient(port, cert, key)
    except (OSError, ssl.SSLError):
        return False
    try:
        c.send(connect_packet(""))
        first, _ = c.read_packet()
        # The gateway closes a refused connection itself: it is left to do so.
        c.packets_until_closed()
        return first == 0x20
    except (OSError, ssl.SSLError, EOFError):
        return False
    finally:
        c.close()


def wait_mqtt(port, cert, key, timeout=PATIENCE, proc=None):
    """Waits until mqtt_answers; fails when proc ends first."""
    deadline = time.time() + scaled(timeout)
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process ended with status {proc.returncode} before it served MQTT on {port}")
        if mqtt_answers(port, cert, key):
            return
        time.sleep(0.02)
    raise TimeoutError(f"nothing answers MQTT on port {port}")


def tcp_sockets():
    """(local port, remote port, state, send queue, receive queue) of each
    TCP socket of the network namespace, as the kernel shows them (the
    state in its hex code: "01" established, "08" closed by the peer)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote = (int(a.rsplit(":", 1)[1], 16) for a in fields[1:3])
                tx, rx = (int(x, 16) for x in fields[4].split(":"))
                yield local, remote, fields[3], tx, rx


def tcp_queues(local_port, remote_port):
    """(send queue, receive queue) in bytes of the TCP socket on loopback
    between these ports, as the kernel shows it; None when there is none."""
    for local, remote, _, tx, rx in tcp_sockets():
        if (local, remote) == (local_port, remote_port):
            return tx, rx
    return None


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


# ---- one whole set-up ------------------------------------------------------

class World:
    """A temporary directory with a server certificate, device certificates
    listed in group.json, corestub and (optionally) linkwarden.

    devices: {client identifier: "rsa" | "ec"}, each listed under its own
    name; certs: further certificates, made but not listed (write_group lists
    more); stub_args: options of corestub."""

    def __init__(self, devices=None, certs=None, server_key="rsa", start_gateway=True, args=(),
                 env=None, port=MQTT_PORT, preexec_fn=None, stub_args=()):
        loopback_up()
        self.dir = tempfile.mkdtemp(prefix="linkwarden-e2e-")
        self.port = port
        self.gateway = None
        self.stub = None
        self.gateways = []
        self.clients = []
        self.spawned = []
        devices = {"dev1": "rsa", "dev2": "ec"} if devices is None else devices
        made = make_certs(self.dir, {"server": server_key, PROBE: "ec", **devices, **(certs or {})})
        self.server_cert, self.server_key = made.pop("server")
        # Its own, so that a case may spoil the server's files.
        self.probe = made.pop(PROBE)
        self.certs = made
        self.devices = {d: made[d] for d in devices}
        self.write_group()
        self.stub = Stub(self.dir, args=stub_args)
        if start_gateway:
            self.start_gateway(args=args, env=env, preexec_fn=preexec_fn)

    def fingerprint(self, cert_name):
        return fingerprint(self.certs[cert_name][0])

    def write_group(self, extra=()):
        """Lists every device under its own name, then the extra (ThingKrn,
        fingerprint) entries."""
        write_group(self.dir, [(thing_krn(d), self.fingerprint(d)) for d in self.devices] + list(extra))

    def start_gateway(self, args=(), env=None, wait=True, preexec_fn=None, wrapper=()):
        self.gateway = Gateway(self.dir, self.server_cert, self.server_key, args=args, env=env,
                               port=self.port, wait=wait, preexec_fn=preexec_fn, wrapper=wrapper,
                               probe=self.probe)
        self.gateways.append(self.gateway)
        return self.gateway

    def stop_gateway(self):
        """Ends the gateway and waits until corestub no longer holds its work
        request open, so that the next gateway gets every work item."""
        self.gateway.stop()
        assert wait_until(lambda: self.stub.counters()["waiting"] == 0), "corestub still holds a work request"

    def wait_serving(self, timeout=PATIENCE):
        self.gateway.wait_serving(timeout)

    def logged(self, text, timeout=PATIENCE):
        """True once a log line holding text has reached the log service. A
        batch leaves when it has waited 5 s, at the appender's next 2.5 s tick."""
        return wait_until(lambda: any(text in m for m in self.stub.log_messages()), timeout, step=0.1)

    def logged_lines(self, line, n, timeout=PATIENCE):
        """True once exactly n log lines that are line have reached the log
        service."""
        return wait_until(lambda: self.stub.log_messages().count(line) == n, timeout, step=0.1)

    def raw(self, device=None, cert=None, port=None, **kw):
        """A TLS connection with a device's certificate (or a named one)."""
        pair = self.devices[device] if device else self.certs[cert] if cert else (None, None)
        c = RawClient(port or self.port, *pair, **kw)
        self.clients.append(c)
        return c

    def device(self, name, client_id=None, **kw):
        """A connected device: CONNECT accepted."""
        c = self.raw(name, **kw)
        code = c.connect(client_id or name)
        assert code == 0, f"{name}: CONNACK {code}"
        return c

    def spawn(self, cmd, tag):
        p = Logged(cmd, self.dir, tag, env=passed_environment())
        self.spawned.append(p)
        return p

    def route(self, device_id, subject, payload):
        return self.stub.work(GATEWAY_KRN, payload, {"subject": subject, "deviceId": device_id})

    def work(self, payload, custom):
        return self.stub.work(GATEWAY_KRN, payload, custom)

    def close(self):
        """Stops everything; returns the faults seen: a sanitizer report, or a
        gateway that ended while nobody expected it."""
        problems = []
        for c in self.clients:
            c.close()
        for p in self.spawned:
            p.kill()
        for g in self.gateways:
            status = g.proc.poll()
            if status is not None and not g.expected_exit:
                problems.append(f"linkwarden ended on its own with status {status}")
            g.stop()
            report = g.sanitizer_report()
            if report:
                problems.append("linkwarden:\n" + report)
        if self.stub:
            self.stub.stop()
            report = self.stub.sanitizer_report()
            if report:
                problems.append("corestub:\n" + report)
        if not problems or os.environ.get("LW_E2E_KEEP") is None:
            shutil.rmtree(self.dir, ignore_errors=True)
        return problems
