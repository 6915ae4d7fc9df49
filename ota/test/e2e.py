#!/usr/bin/python3
"""End-to-end cases of the update agent: a real TLS broker, a scripted job
service and an HTTP server for the archives, all on loopback inside a private
network and mount namespace.

    e2e.py <case> <path of airlift>
"""
import ctypes
import errno
import hashlib
import http.server
import io
import json
import os
import queue
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

THING = "Gateway_1"
T = "$kvo/things/" + THING
PID_FILE = "/var/run/dwc-ota.pid"
LOG_FILE = "/var/log/duskwillow/ota/dwc_ota.txt"
HTTP_PORT = 8080
MQTT_PORT = 8883  # the agent's, fixed
REQ_DOC = b'{\n\t"includeJobDocument":\t"true",\n\t"status":\t"IN_PROGRESS"\n}'


def log(*args):
    print("[e2e %.1f]" % (time.monotonic() - START), *args, flush=True)


START = time.monotonic()


def wait_for(what, cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = cond()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


def run(*cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


class Certs:
    """A CA, a broker certificate for localhost and a device certificate."""

    def __init__(self, d):
        self.d = d
        self.ca, self.ca_key = d + "/ca.pem", d + "/ca.key"
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", self.ca_key, "-out", self.ca, "-days", "2", "-subj", "/CN=test-ca")
        self.server, self.server_key = self._issue("server", "localhost",
                                                   "subjectAltName=DNS:localhost,IP:127.0.0.1")
        self.client, self.client_key = self._issue("client", "core-device", None)

    def _issue(self, name, cn, san):
        key, csr, crt = (self.d + "/" + name + ext for ext in (".key", ".csr", ".pem"))
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=" + cn)
        cmd = ["openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.ca_key,
               "-CAcreateserial", "-out", crt, "-days", "2"]
        if san:
            ext = self.d + "/" + name + ".ext"
            with open(ext, "w") as f:
                f.write(san + "\n")
            cmd += ["-extfile", ext]
        run(*cmd)
        return crt, key


class Broker:
    def __init__(self, work, certs, port=MQTT_PORT):
        self.port = port
        self.conf = work + "/mosquitto.conf"
        with open(self.conf, "w") as f:
            f.write("per_listener_settings false\nallow_anonymous true\npersistence false\n"
                    "user root\nlog_dest file %s/mosquitto.log\nlistener %d 127.0.0.1\n"
                    "cafile %s\ncertfile %s\nkeyfile %s\nrequire_certificate true\n"
                    % (work, port, certs.ca, certs.server, certs.server_key))
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the broker", lambda: port_open(self.port), 10)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None


def tcp_attempt_fails():
    """Connections of this network namespace that failed before they were
    established (refused ones among them)."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Tcp:")]
    return int(rows[1][rows[0].index("AttemptFails")])


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class SlowLink:
    """A TCP relay from the agents' port to the broker's. What a client sends
    on a connection reaches the broker `delay` seconds late (its end too, in
    order); what the broker sends passes at once. links[i] holds the delay of
    the i-th connection, 0 until a case sets it."""

    def __init__(self, port, upstream):
        self.upstream = upstream
        self.links = []
        self.sockets = []
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", port))
        self.listener.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def stop(self):
        for s in [self.listener] + self.sockets:
            s.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
                server = socket.create_connection(("127.0.0.1", self.upstream))
            except OSError:
                return
            self.sockets += [client, server]
            link = {"delay": 0}
            self.links.append(link)
            late = queue.Queue()
            for target, args in ((self._read, (client, late, link)), (self._send, (late, server)),
                                 (self._pass, (server, client))):
                threading.Thread(target=target, args=args, daemon=True).start()

    @staticmethod
    def _read(client, late, link):
        while True:
            try:
                data = client.recv(65536)
            except OSError:
                data = b""
            late.put((time.monotonic() + link["delay"], data))
            if not data:
                return

    @staticmethod
    def _send(late, server):
        while True:
            due, data = late.get()
            time.sleep(max(0, due - time.monotonic()))
            try:
                if not data:
                    server.shutdown(socket.SHUT_WR)
                    return
                server.sendall(data)
            except OSError:
                return

    @staticmethod
    def _pass(server, client):
        while True:
            try:
                data = server.recv(65536)
                if not data:
                    client.shutdown(socket.SHUT_WR)
                    return
                client.sendall(data)
            except OSError:
                return


class JobService:
    """Stands in for the cloud job service of the thing."""

    def __init__(self, certs, port=MQTT_PORT):
        self.port = port
        self.lock = threading.Lock()
        self.jobs = {}  # id -> {"doc": ..., "status": "QUEUED"|"IN_PROGRESS"|...}
        self.order = []
        self.gets = []  # payloads of pending-job requests
        self.updates = []  # (job id, payload) of every update message
        self.final = {}  # job id -> payload of its status report
        self.mute_gets = 0  # pending-job requests left unanswered
        self.doc_requested = {}  # job id -> time of its first document request
        self.reported_at = {}  # job id -> time of its status report
        self.client = mqtt.Client(client_id="job-service", clean_session=True,
                                  protocol=mqtt.MQTTv311)
        self.client.tls_set(ca_certs=certs.ca, certfile=certs.client, keyfile=certs.client_key)
        self.client.reconnect_delay_set(1, 1)
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        self.subscribed = threading.Event()

    def start(self):
        self.client.connect_async("localhost", self.port, 30)
        self.client.loop_start()
        wait_for("the job service", self.subscribed.is_set, 10)

    def stop(self):
        # The broker may already have dropped the connection; a clean-up
        # must not fail the case for that.
        try:
            self.client.disconnect()
        except OSError:
            pass
        self.client.loop_stop()

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            client.subscribe([(T + "/jobs/get", 1), (T + "/jobs/+/update", 1)])
            self.subscribed.set()

    def add(self, job_id, doc):
        with self.lock:
            self.jobs[job_id] = {"doc": doc, "status": "QUEUED"}
            self.order.append(job_id)

    def notify(self):
        self.client.publish(T + "/jobs/notify", json.dumps({"jobs": {}}), qos=1)

    def stray_job_list(self):
        """A job list that answers no request of the agent."""
        self.client.publish(T + "/jobs/get/accepted",
                            json.dumps({"inProgressJobs": [], "queuedJobs": []}), qos=1)

    def _on_message(self, client, userdata, msg):
        with self.lock:
            if msg.topic == T + "/jobs/get":
                self.gets.append(msg.payload)
                if len(self.gets) <= self.mute_gets:
                    return
                reply = {"inProgressJobs": [], "queuedJobs": []}
                for jid in self.order:
                    st = self.jobs[jid]["status"]
                    if st in ("QUEUED", "IN_PROGRESS"):
                        key = "queuedJobs" if st == "QUEUED" else "inProgressJobs"
                        reply[key].append({"jobId": jid, "executionNumber": 1})
                # Jobs of other services are listed too and must be ignored.
                reply["queuedJobs"].append({"jobId": "OtherServiceJob_1"})
                client.publish(T + "/jobs/get/accepted", json.dumps(reply), qos=1)
                return
            parts = msg.topic.split("/")
            jid = parts[4]
            self.updates.append((jid, msg.payload))
            body = json.loads(msg.payload)
            job = self.jobs.get(jid)
            if job is None:
                return
            if body.get("status") == "IN_PROGRESS":
                self.doc_requested.setdefault(jid, time.monotonic())
                job["status"] = "IN_PROGRESS"
                reply = {"execution": {"jobId": jid, "status": "IN_PROGRESS"},
                         "jobDocument": job["doc"]}
                client.publish(msg.topic + "/accepted", json.dumps(reply), qos=1)
            else:
                job["status"] = body.get("status")
                self.final[jid] = msg.payload
                self.reported_at.setdefault(jid, time.monotonic())

    def report(self, jid, timeout):
        return wait_for("the report of " + jid, lambda: self.final.get(jid), timeout)


class Archives(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Env:
    def __init__(self, binary):
        self.work = tempfile.mkdtemp(prefix="ota-e2e-")
        # A blank in the install path: an unquoted "rm -rf" would remove ".../inst".
        self.root = self.work + "/inst dir"
        self.bindir = self.root + "/opt/bin"
        self.packages = self.bindir + "/packages"
        self.marks = self.work + "/marks"
        self.www = self.work + "/www"
        for d in (self.bindir, self.root + "/config", self.root + "/certs", self.marks, self.www,
                  self.work + "/inst"):
            os.makedirs(d)
        with open(self.work + "/inst/keep", "w") as f:
            f.write("keep")
        self.certs = Certs(self.work)
        for src, name in ((self.certs.ca, "root.ca.pem"), (self.certs.client, "core.cert.pem"),
                          (self.certs.client_key, "core.private.key")):
            shutil.copy(src, self.root + "/certs/" + name)
        with open(self.root + "/config/config.json", "w") as f:
            json.dump({"coreThing": {"caPath": "root.ca.pem", "certPath": "core.cert.pem",
                                     "keyPath": "core.private.key", "iotHost": "localhost",
                                     "thingKrn": "krn:kvo:iot:r:1:thing/" + THING},
                       "runtime": {}}, f)
        self.agent = self.bindir + "/airlift"
        shutil.copy(binary, self.agent)
        self.broker = Broker(self.work, self.certs)
        self.service = None
        self.http = None
        self.relay = None
        self.agents = []

    def serve_http(self):
        handler = lambda *a, **kw: Archives(*a, directory=self.www, **kw)  # noqa: E731
        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", HTTP_PORT), handler)
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def start_cloud(self):
        self.broker.start()
        self.service = JobService(self.certs, self.broker.port)
        self.service.start()
        self.serve_http()

    def archive(self, name, pre=None, post=None, extra=None, dot_mode=None, links=None):
        """Builds an update archive; returns (URL, MD5, size)."""
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz") as tar:
            if dot_mode is not None:
                info = tarfile.TarInfo(".")
                info.type, info.mode, info.uid, info.gid = tarfile.DIRTYPE, dot_mode, 1000, 1000
                tar.addfile(info)
            for fname, body in (("pre_install.sh", pre), ("post_install.sh", post)):
                if body is None:
                    continue
                data = ("#!/bin/sh\n" + body + "\n").encode()
                info = tarfile.TarInfo(fname)
                info.size, info.mode = len(data), 0o755
                tar.addfile(info, io.BytesIO(data))
            for fname, data in (extra or {}).items():
                info = tarfile.TarInfo(fname)
                info.size, info.mode = len(data), 0o644
                tar.addfile(info, io.BytesIO(data))
            for fname, target in (links or {}).items():
                info = tarfile.TarInfo(fname)
                info.type, info.linkname = tarfile.SYMTYPE, target
                tar.addfile(info)
        return self.publish(name, buf.getvalue())

    def publish(self, name, data):
        """Serves data as an archive; returns (URL, MD5, size)."""
        with open(self.www + "/" + name, "wb") as f:
            f.write(data)
        return ("http://127.0.0.1:%d/%s" % (HTTP_PORT, name), hashlib.md5(data).hexdigest(),
                len(data))

    def marker_script(self, tag):
        return 'echo %s >> "%s/%s"' % (tag, self.marks, tag)

    def marks_made(self):
        return sorted(os.listdir(self.marks))

    def doc(self, url, md5, size, kind="core", level="DEBUG"):
        return {"ArtifactMD5Hash": md5, "PlatformSoftwareToUpdate": kind, "ArtifactSize": size,
                "LogLevel": level, "ArtifactUrl": url}

    def start_agent(self, *args):
        """Starts airlift; returns the daemon's pid from the pid file."""
        old = read_pid()
        res = subprocess.run([self.agent, *args], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        check(res.returncode == 0, "airlift returned %d before daemonising" % res.returncode)
        pid = wait_for("the pid file", lambda: (read_pid() if read_pid() != old else None), 20)
        self.agents.append(pid)
        return pid

    def log_text(self):
        try:
            with open(LOG_FILE, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def cleanup(self):
        for pid in self.agents:
            kill(pid)
        for pid in own_children():
            kill(pid)
        if self.service:
            self.service.stop()
        if self.relay:
            self.relay.stop()
        self.broker.stop()
        if self.http:
            self.http.shutdown()
        reap_all()
        # A case may have mounted a file system there: it cannot be removed.
        if os.path.ismount(self.packages):
            subprocess.run(["umount", "-l", self.packages], capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)


def read_pid():
    try:
        with open(PID_FILE) as f:
            return int(f.read().strip() or 0) or None
    except (FileNotFoundError, ValueError):
        return None


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def kill(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def own_children():
    pids = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/children" % task) as f:
                pids += [int(p) for p in f.read().split()]
        except FileNotFoundError:
            pass
    return pids


def reap_all():
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


def wait_exit(pid, timeout):
    """Exit status of an orphaned agent (this process is its subreaper)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got == pid:
            check(os.WIFEXITED(status), "agent %d ended by signal %d" % (pid, os.WTERMSIG(status)
                                                                         if os.WIFSIGNALED(status)
                                                                         else -1))
            return os.WEXITSTATUS(status)
        time.sleep(0.1)
    raise AssertionError("agent %d did not exit" % pid)


def packages_empty(env):
    # Missing for a moment while the agent makes it again.
    try:
        return os.listdir(env.packages) == []
    except FileNotFoundError:
        return False


def wait_idle(env):
    """Until the agent waits for a job notification."""
    def idle():
        states = re.findall(r"\[ota_process_new_state\]: Process state: (\w+)", env.log_text())
        return states and states[-1] == "ota_state_wait_for_notification"
    wait_for("the agent to wait for a notification", idle, 30)


def notify_when_idle(env):
    """The agent drops a notification that arrives while it is busy with a
    query or a job, so announce new jobs only once it waits for one."""
    wait_idle(env)
    env.service.notify()


def expect_final(env, jid, status, log_text, timeout=60):
    payload = env.service.report(jid, timeout)
    if log_text is None:
        want = '{\n\t"status":\t"%s"\n}' % status
    else:
        want = ('{\n\t"status":\t"%s",\n\t"statusDetails":\t{\n\t\t"Log":\t%s\n\t}\n}'
                % (status, json.dumps(log_text)))
    check(payload == want.encode(), "report of %s: %r, want %r" % (jid, payload, want))


# ---- cases ----------------------------------------------------------------

def case_core_update(env):
    env.start_cloud()
    url, md5, size = env.archive("core.tar.gz", pre=env.marker_script("pre"),
                                 post=env.marker_script("post"), extra={"payload.bin": b"x" * 999})
    env.service.add("DuskwillowUpdateJob_core1", env.doc(url, md5, size))
    os.makedirs(env.packages)
    with open(env.packages + "/.keep", "w") as f:
        f.write("emptied at start too")
    with open(env.packages + "/stale", "w") as f:
        f.write("emptied at start")
    # A log file left world-readable by an earlier version is tightened.
    os.makedirs(os.path.dirname(LOG_FILE))
    with open(LOG_FILE, "w") as f:
        f.write("old\n")
    os.chmod(LOG_FILE, 0o644)
    pid = env.start_agent()
    expect_final(env, "DuskwillowUpdateJob_core1", "SUCCEEDED", None)
    check(env.service.gets[0] == b"\n\x00", "pending-job request %r" % env.service.gets[0])
    reqs = [p for j, p in env.service.updates if p != env.service.final[j]]
    check(reqs == [REQ_DOC], "document requests %r" % reqs)
    check(env.marks_made() == ["post", "pre"], "scripts ran: %r" % env.marks_made())
    wait_for("the packages directory emptied", lambda: packages_empty(env), 10)
    check(os.path.exists(env.work + "/inst/keep"), "a path beside the install dir was removed")
    wait_for("the next query", lambda: len(env.service.gets) >= 2, 10)
    check(alive(pid) and read_pid() == pid, "agent not running with its pid file")
    mode = stat.S_IMODE(os.stat(LOG_FILE).st_mode)
    check(mode == 0o640, "log file mode %o" % mode)
    text = env.log_text()
    check("[INFO   ] pid:[%d]: [ota_process_new_state]: Process state: ota_state_processing_jobs"
          % pid in text, "log line format")
    check("[INFO   ] pid:[%d]: [main]: DWC OTA Service Started\n" % pid in text,
          "start-up line")


def case_md5_mismatch(env):
    env.start_cloud()
    url, md5, size = env.archive("bad.tar.gz", pre=env.marker_script("pre"))
    # Differs from the real digest in its first character, whatever that is.
    wrong = ("1" if md5[0] == "0" else "0") * 32
    env.service.add("DuskwillowUpdateJob_md5", env.doc(url, wrong, size))
    env.start_agent()
    expect_final(env, "DuskwillowUpdateJob_md5", "FAILED", "Failed to validate md5 for artifact\n")
    check(env.marks_made() == [], "a script ran: %r" % env.marks_made())
    mode = stat.S_IMODE(os.stat(LOG_FILE).st_mode)
    check(mode == 0o640, "new log file mode %o" % mode)
    check("Artifact did not match expected MD5 at char index 0, expected %s, got %s"
          % (wrong, md5) in env.log_text(), "mismatch line")


def case_shell_url(env):
    env.start_cloud()
    url, md5, size = env.archive("a.tar.gz", pre=env.marker_script("pre"))
    m = env.marks
    # A host whose name begins with "-", for this namespace only.
    hosts = env.work + "/hosts"
    with open("/etc/hosts") as f, open(hosts, "w") as out:
        out.write(f.read() + "\n127.0.0.1 -mirror\n")
    run("mount", "--bind", hosts, "/etc/hosts")
    # Taken as they stand: any scheme case, a name with every character that
    # a shell acts on (the server serves it under that very name), and a URL
    # that begins with "-", which is no option of wget's.
    odd = "a b;c&d|e'f<g>h!$HOME`id`\"q\"\\z.tar.gz"
    shutil.copy(env.www + "/a.tar.gz", env.www + "/" + odd)
    taken = ["HTTP://127.0.0.1:%d/a.tar.gz" % HTTP_PORT,
             "hTtP://127.0.0.1:%d/%s" % (HTTP_PORT, odd),
             "-mirror:%d/a.tar.gz" % HTTP_PORT]
    hostile = [
        url + '$(touch "%s/dollar")' % m,
        url + "`touch %s/backquote`" % m,
        url + '"; touch %s/quote; "' % m,
        url + "'; touch %s/single; '" % m,
        "-O%s/option" % m,
        "--output-document=%s/option2 %s" % (m, url),
        "file:///etc/hostname",
    ]
    for i, u in enumerate(taken + hostile):
        env.service.add("DuskwillowUpdateJob_url%d" % i, env.doc(u, md5, size))
    # Read up to its NUL (the document holds "\u0000"), this URL would fetch
    # the archive.
    env.service.add("DuskwillowUpdateJob_nul",
                    env.doc(url + "\x00'; touch %s/nul; '" % m, md5, size))
    env.start_agent()
    for i in range(len(taken)):
        expect_final(env, "DuskwillowUpdateJob_url%d" % i, "SUCCEEDED", None, timeout=40)
    check(env.marks_made() == ["pre"], "scripts ran: %r" % env.marks_made())
    os.remove(m + "/pre")
    for i in range(len(taken), len(taken) + len(hostile)):
        expect_final(env, "DuskwillowUpdateJob_url%d" % i, "FAILED",
                     "Failed to download artifact from URI\n", timeout=40)
    check(env.marks_made() == [], "a command ran: %r" % env.marks_made())
    # The two that would be options are URLs whose hosts ("-o" and
    # "--output-document=") have no address: wget's network failure.
    failed = re.findall(r"\[download_artifact\]: Failed to download artifact ret: (\d+)\n",
                        env.log_text())
    check(failed.count("4") == 2, "download failures %r" % failed)
    expect_final(env, "DuskwillowUpdateJob_nul", "FAILED", "Failed to parse vexil job\n")
    text = env.log_text()
    nul_job = text[text.index("Processing job id DuskwillowUpdateJob_nul\n"):]
    check('[parse_vexil_job]: Ignoring "ArtifactUrl": a NUL (\\u0000) in its name or text '
          'would cut it short\n' in nul_job, "no line for the NUL")
    check("Downloading artifact" not in nul_job, "the URL with a NUL was downloaded")
    check(env.marks_made() == [], "a command ran: %r" % env.marks_made())


def case_notify(env):
    env.start_cloud()
    env.start_agent()
    wait_idle(env)
    # Two seconds of watching; then a stray job list, which the agent drops in
    # the state in which it waits, shows that it still waited at that moment,
    # however slow the machine, and it must not have asked again meanwhile.
    time.sleep(2)
    env.service.stray_job_list()
    wait_for("the stray job list dropped",
             lambda: "[message_callback]: Unexpected message in state 1\n" in env.log_text(), 15)
    check(len(env.service.gets) == 1, "queried again without a notification")
    url, md5, size = env.archive("n.tar.gz", pre=env.marker_script("pre"))
    env.service.add("DuskwillowUpdateJob_n", env.doc(url, md5, size))
    notify_when_idle(env)
    expect_final(env, "DuskwillowUpdateJob_n", "SUCCEEDED", None)
    check(env.marks_made() == ["pre"], "scripts ran: %r" % env.marks_made())


def idle_agent(env):
    env.start_cloud()
    pid = env.start_agent()
    wait_idle(env)
    return pid


def case_broker_restart(env):
    pid = idle_agent(env)
    env.broker.stop()
    # Known before the broker is back, so the query after the reconnection
    # finds it (a job added later waits for a notification, as it should).
    url, md5, size = env.archive("r.tar.gz", pre=env.marker_script("pre"))
    env.service.add("DuskwillowUpdateJob_r", env.doc(url, md5, size))
    wait_for("the agent to lose its connection",
             lambda: re.search(r"\[disconnect_callback\]: Successfully disconnected msg [1-9]",
                               env.log_text()), 15)
    env.broker.start()
    expect_final(env, "DuskwillowUpdateJob_r", "SUCCEEDED", None, timeout=60)
    check(alive(pid), "agent gone")


def case_refusing_reset(env):
    pid = idle_agent(env)
    # Only the agent connects while the broker is away, so the namespace's
    # count of refused connections is the agent's.
    env.service.stop()
    env.broker.stop()
    # Longer than the reset state's 30 s wait, so its explicit reconnection
    # runs while every attempt is refused.
    wait_for("an explicit reconnection", lambda: "Explicitly reconnecting" in env.log_text(), 45)
    refused = tcp_attempt_fails()
    wait_for("three refused attempts after it", lambda: tcp_attempt_fails() >= refused + 3, 60)
    check(alive(pid), "agent died while the broker refused connections")
    url, md5, size = env.archive("f.tar.gz", pre=env.marker_script("pre"))
    env.broker.start()
    env.service = JobService(env.certs)
    env.service.add("DuskwillowUpdateJob_f", env.doc(url, md5, size))
    env.service.start()
    expect_final(env, "DuskwillowUpdateJob_f", "SUCCEEDED", None, timeout=60)
    check(alive(pid), "agent gone")


def case_self_update(env):
    # The agents reach the broker through a relay, the job service directly.
    env.broker = Broker(env.work, env.certs, port=MQTT_PORT + 1)
    env.start_cloud()
    env.relay = SlowLink(MQTT_PORT, env.broker.port)
    # The pre-install script ends once the predecessor's link is slow.
    slow = env.work + "/slow"
    pre = ('%s\n"%s" -p "$(cat %s)"\nwhile [ ! -e "%s" ]; do sleep 0.1; done'
           % (env.marker_script("pre"), env.agent, PID_FILE, slow))
    url, md5, size = env.archive("self.tar.gz", pre=pre, post=env.marker_script("post"))
    env.service.add("DuskwillowUpdateJob_self", env.doc(url, md5, size, kind="airlift"))
    old = env.start_agent()
    new = wait_for("the successor's pid", lambda: (read_pid() if read_pid() != old else None), 30)
    env.agents.append(new)
    # The predecessor's report reaches the broker 4 s after it was sent, the
    # successor's query at once: a predecessor that is gone before its report
    # is acknowledged leaves the job in progress for its successor to run again.
    env.relay.links[0]["delay"] = 4
    open(slow, "w").close()
    expect_final(env, "DuskwillowUpdateJob_self", "SUCCEEDED", None, timeout=60)
    check(wait_exit(old, 30) == 0, "predecessor's exit status")
    url2, md52, size2 = env.archive("later.tar.gz", pre=env.marker_script("later"))
    env.service.add("DuskwillowUpdateJob_later", env.doc(url2, md52, size2))
    notify_when_idle(env)
    expect_final(env, "DuskwillowUpdateJob_later", "SUCCEEDED", None, timeout=60)
    check(alive(new) and read_pid() == new, "successor not running with its pid file")
    check("later" in env.marks_made(), "later job did not run: %r" % env.marks_made())
    with open(env.marks + "/pre") as f:
        ran = len(f.read().split())
    check(ran == 1, "the update of the agent ran %d times" % ran)


def no_broker(env):
    pid = env.start_agent()
    status = wait_exit(pid, 60)
    check(status == 146, "exit status %d, want 146" % status)
    check("Failed to establish connection -110" in env.log_text(), "give-up line")
    check(read_pid() is None, "pid file left behind")


def case_no_broker_closed(env):
    no_broker(env)


def case_no_broker_silent(env):
    with socket.socket() as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 8883))
        listener.listen(16)
        no_broker(env)


def case_options(env):
    os.makedirs(env.packages)
    with open(env.packages + "/stale", "w") as f:
        f.write("x")
    os.chmod(env.packages, 0o777)
    os.chown(env.packages, 65534, 65534)
    res = subprocess.run([env.agent, "-v"], capture_output=True)
    check(res.returncode == 0 and res.stdout == b"Duskwillow airlift Version: 1.0.0\n",
          "-v: %d %r" % (res.returncode, res.stdout))
    check(os.path.exists(LOG_FILE), "-v did not open the log file first")
    check(packages_empty(env), "-v did not empty the packages directory first")
    check(mode_and_owner(env.packages) == "700 0",
          "packages directory at start-up: " + mode_and_owner(env.packages))
    for args in (["-p", "0"], ["-p", "abc"], ["-p", "-5"], ["-x"], ["-p"]):
        res = subprocess.run([env.agent, *args], capture_output=True)
        check(res.returncode == 234, "%r: exit status %d" % (args, res.returncode))
    check(read_pid() is None, "a refused command line wrote the pid file")
    # A missing certificate file ends the daemon before any connection.
    os.remove(env.root + "/certs/root.ca.pem")
    pid = env.start_agent()
    status = wait_exit(pid, 20)
    check(status == 255, "missing certificate: exit status %d" % status)
    text = env.log_text()
    check("Could not find rootCA in path %s/opt/bin/../../certs/root.ca.pem" % env.root in text,
          "missing certificate line")
    check("Failed to validate the config json from: " in text, "validation line")
    check(read_pid() == pid, "pid file should stay after a configuration failure")


def case_archive_outcomes(env):
    env.start_cloud()
    url, md5, size = env.publish("notar.tar.gz", b"this is not a tar archive\n" * 40)
    env.service.add("DuskwillowUpdateJob_notar", env.doc(url, md5, size))
    # Exit status 2 of the post-install script reads as "no script": success.
    url, md5, size = env.archive("post2.tar.gz", pre=env.marker_script("pre"),
                                 post=env.marker_script("post") + "\nexit 2")
    env.service.add("DuskwillowUpdateJob_post2", env.doc(url, md5, size))
    env.start_agent()
    report = json.loads(env.service.report("DuskwillowUpdateJob_notar", 60))
    check(report["status"] == "FAILED", "not a tar archive: %r" % report)
    text = report["statusDetails"]["Log"]
    check("\ntar: " in text and text.endswith("\nFailed extract artifact\n"),
          "error text %r" % text)
    expect_final(env, "DuskwillowUpdateJob_post2", "SUCCEEDED", None)
    check(env.marks_made() == ["post", "pre"], "scripts ran: %r" % env.marks_made())
    check("Did not find a post install script to execute" in env.log_text(), "exit 2 line")


def mode_and_owner(path):
    st = os.stat(path)
    return "%o %d" % (stat.S_IMODE(st.st_mode), st.st_uid)


def case_packages_private(env):
    env.start_cloud()
    seen = env.work + "/seen"
    record = 'stat -c "%%a %%u" "$(dirname "$0")" >> "%s"' % seen
    os.makedirs(env.packages)
    os.chmod(env.packages, 0o777)
    os.chown(env.packages, 65534, 65534)
    # An archive whose "." entry would open the directory to every local user.
    url, md5, size = env.archive("open.tar.gz", pre=record, post=record, dot_mode=0o777)
    env.service.add("DuskwillowUpdateJob_open", env.doc(url, md5, size))
    env.start_agent()
    expect_final(env, "DuskwillowUpdateJob_open", "SUCCEEDED", None)
    with open(seen) as f:
        check(f.read() == "700 0\n700 0\n", "directory seen by the scripts")
    # Emptied once the job is reported: removed and made again.
    wait_for("the packages directory emptied", lambda: packages_empty(env), 10)
    check(mode_and_owner(env.packages) == "700 0", "after the job: " + mode_and_owner(env.packages))
    # Opened while the agent idles, with a script planted for the next job.
    os.chmod(env.packages, 0o777)
    os.chown(env.packages, 65534, 65534)
    with open(env.packages + "/post_install.sh", "w") as f:
        f.write("#!/bin/sh\n" + env.marker_script("planted") + "\n")
    os.chmod(env.packages + "/post_install.sh", 0o755)
    url, md5, size = env.archive("next.tar.gz", pre=record)
    env.service.add("DuskwillowUpdateJob_next", env.doc(url, md5, size))
    notify_when_idle(env)
    expect_final(env, "DuskwillowUpdateJob_next", "SUCCEEDED", None)
    with open(seen) as f:
        check(f.read().splitlines()[2:] == ["700 0"], "directory seen by the next job")
    check(env.marks_made() == [], "the planted script ran")


def case_packages_links(env):
    """A link that one archive leaves must not carry the next one's files
    out of the packages directory."""
    env.start_cloud()
    outside = env.work + "/outside"
    os.makedirs(outside)
    url, md5, size = env.archive("leave.tar.gz", pre=env.marker_script("leave"),
                                 links={".lnk": outside})
    env.service.add("DuskwillowUpdateJob_leave", env.doc(url, md5, size))
    url, md5, size = env.archive("through.tar.gz", pre=env.marker_script("through"),
                                 extra={".lnk/planted": b"planted\n"})
    env.service.add("DuskwillowUpdateJob_through", env.doc(url, md5, size))
    env.start_agent()
    expect_final(env, "DuskwillowUpdateJob_leave", "SUCCEEDED", None)
    expect_final(env, "DuskwillowUpdateJob_through", "SUCCEEDED", None)
    check(env.marks_made() == ["leave", "through"], "scripts ran: %r" % env.marks_made())
    check(os.listdir(outside) == [], "written outside: %r" % os.listdir(outside))
    wait_for("the packages directory emptied", lambda: packages_empty(env), 10)
    check(mode_and_owner(env.packages) == "700 0",
          "after the jobs: " + mode_and_owner(env.packages))


def case_packages_mount(env):
    """A packages directory that is a file system of its own is emptied in
    place and stays mounted; dot names go, and no link is followed."""
    env.start_cloud()
    outside = env.work + "/outside"
    os.makedirs(outside)
    with open(outside + "/keep", "w") as f:
        f.write("keep\n")
    os.makedirs(env.packages)
    run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", env.packages)
    mounted = os.stat(env.packages).st_dev

    def plant():
        os.makedirs(env.packages + "/.d/.e")
        with open(env.packages + "/.d/.e/f", "w") as f:
            f.write("x")
        os.symlink(outside, env.packages + "/.lnk")

    def expect_emptied(when):
        check(os.path.ismount(env.packages) and os.stat(env.packages).st_dev == mounted,
              when + ": no longer mounted")
        check(packages_empty(env), when + ": left %r" % os.listdir(env.packages))
        check(mode_and_owner(env.packages) == "700 0",
              when + ": " + mode_and_owner(env.packages))
        check(os.listdir(outside) == ["keep"], when + ": outside %r" % os.listdir(outside))

    plant()
    res = subprocess.run([env.agent, "-v"], capture_output=True)
    check(res.returncode == 0, "-v on a mount point: exit status %d" % res.returncode)
    expect_emptied("at start-up")
    plant()
    # Written through ".lnk" if the link survived the emptying before the job.
    url, md5, size = env.archive("mounted.tar.gz", pre=env.marker_script("pre"),
                                 post=env.marker_script("post"),
                                 extra={".lnk/planted": b"planted\n"})
    env.service.add("DuskwillowUpdateJob_mounted", env.doc(url, md5, size))
    os.chmod(env.packages, 0o777)
    env.start_agent()
    expect_final(env, "DuskwillowUpdateJob_mounted", "SUCCEEDED", None)
    check(env.marks_made() == ["post", "pre"], "scripts ran: %r" % env.marks_made())
    wait_for("the packages directory emptied", lambda: packages_empty(env), 10)
    expect_emptied("after the job")


def case_packages_not_dir(env):
    """Whatever stands at the packages path that is not a directory is
    removed itself and a directory made in its place."""
    target_file = env.work + "/target-file"
    target_dir = env.work + "/target-dir"
    with open(target_file, "w") as f:
        f.write("target\n")
    os.makedirs(target_dir)
    with open(target_dir + "/keep", "w") as f:
        f.write("kept\n")
    # (what stands there, how to plant it, the kind the warning names)
    cases = [("a dangling link", lambda p: os.symlink(env.work + "/nowhere", p), "a symbolic link"),
             ("a link to a file", lambda p: os.symlink(target_file, p), "a symbolic link"),
             ("a link to a directory", lambda p: os.symlink(target_dir, p), "a symbolic link"),
             ("a regular file", lambda p: open(p, "w").close(), "a regular file")]
    for what, plant, kind in cases:
        if os.path.isdir(env.packages) and not os.path.islink(env.packages):
            os.rmdir(env.packages)
        plant(env.packages)
        res = subprocess.run([env.agent, "-v"], capture_output=True)
        check(res.returncode == 0, "%s: exit status %d" % (what, res.returncode))
        check(not os.path.islink(env.packages) and os.path.isdir(env.packages),
              "%s: no directory made" % what)
        check(packages_empty(env) and mode_and_owner(env.packages) == "700 0",
              "%s: %r %s" % (what, os.listdir(env.packages), mode_and_owner(env.packages)))
        line = (r"\[WARN   \] pid:\[\d+\]: \[init_relative_paths\]: "
                + re.escape("Replacing %s, %s, with a directory\n" % (env.packages, kind)))
        check(re.search(line, env.log_text()), "%s: no warning in %r" % (what, env.log_text()))
        os.remove(LOG_FILE)
    check(not os.path.lexists(env.work + "/nowhere"), "the dangling link's target was made")
    with open(target_file) as f:
        check(f.read() == "target\n", "the linked file was changed")
    check(os.listdir(target_dir) == ["keep"], "the linked directory: %r" % os.listdir(target_dir))
    # In a read-only program folder the link stays, and start-up ends without
    # claiming to have replaced it.
    os.rmdir(env.packages)
    os.symlink(target_dir, env.packages)
    run("mount", "--bind", env.bindir, env.bindir)
    try:
        run("mount", "-o", "remount,bind,ro", env.bindir)
        res = subprocess.run([env.agent, "-v"], capture_output=True)
    finally:
        run("umount", env.bindir)
    check(res.returncode == 255 and res.stdout == b"",
          "read-only: -v: %d %r" % (res.returncode, res.stdout))
    check(os.path.islink(env.packages), "read-only: the link was removed")
    text = env.log_text()
    line = (r"\[FATAL  \] pid:\[\d+\]: \[init_relative_paths\]: "
            + re.escape("Failed to create artifact directory at: %s. Read-only file system\n"
                        % env.packages))
    check(re.search(line, text), "read-only: no FATAL line in %r" % text)
    check("Replacing" not in text, "read-only: a replacement claimed in %r" % text)


FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_IMMUTABLE_FL = 0x80086601, 0x40086602, 0x10


def set_immutable(path, on):
    """What chattr +i / -i does; False where the file system has no such flag."""
    import fcntl
    import struct
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        flags = struct.unpack("i", fcntl.ioctl(fd, FS_IOC_GETFLAGS, struct.pack("i", 0)))[0]
        flags = flags | FS_IMMUTABLE_FL if on else flags & ~FS_IMMUTABLE_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("i", flags))
        return True
    except OSError as e:
        if e.errno in (errno.ENOTTY, errno.EOPNOTSUPP, errno.EINVAL):
            return False
        raise
    finally:
        os.close(fd)


def case_packages_immutable(env):
    """A packages directory that cannot be made the agent's own or emptied
    ends start-up with the line of a failed emptying and that error's number."""
    os.makedirs(env.packages + "/sub")
    with open(env.packages + "/sub/stale", "w") as f:
        f.write("x")
    for locked in (env.packages, env.packages + "/sub"):
        if not set_immutable(locked, True):
            print("e2e: no immutable flag on this file system, skipped")
            sys.exit(77)
        try:
            res = subprocess.run([env.agent, "-v"], capture_output=True)
            started = subprocess.run([env.agent], capture_output=True)
        finally:
            set_immutable(locked, False)
        check(res.returncode == 1 and res.stdout == b"",
              "%s: -v: %d %r" % (locked, res.returncode, res.stdout))
        check(started.returncode == 1, "%s: exit status %d" % (locked, started.returncode))
        check(read_pid() is None, "%s: pid file written" % locked)
        text = env.log_text()
        for line in ("[remove_artifacts]: Failed to delete artifact folder: %s ret 1\n"
                     % env.packages,
                     "[init_relative_paths]: Failed to clean artifact directory %s, ret 1\n"
                     % env.packages,
                     "[main]: Failed to initialize relative paths: 1\n"):
            check(len(re.findall(r"\[ERROR  \] pid:\[\d+\]: " + re.escape(line), text)) == 2,
                  "%s: %r twice in %r" % (locked, line, text))
        check("[FATAL  ]" not in text, "%s: a FATAL line in %r" % (locked, text))
        check(os.path.exists(env.packages + "/sub/stale"), "%s: emptied after all" % locked)
        os.remove(LOG_FILE)


def case_planted_links(env):
    """Log and pid files are never opened through a link, nor the log in a
    folder that others may write to."""
    log_dir = os.path.dirname(LOG_FILE)
    os.makedirs(log_dir)
    victim = "/var/log/victim"
    with open(victim, "w") as f:
        f.write("secret\n")
    os.chmod(victim, 0o600)

    def link_log():
        os.symlink(victim, LOG_FILE)

    def open_folder():
        os.chmod(log_dir, 0o777)

    # (what is planted, exit status, why)
    cases = [(link_log, errno.ELOOP, "it is a symbolic link"),
             (open_folder, errno.EPERM, "other users may write to its folder")]
    for plant, status, why in cases:
        if os.path.lexists(LOG_FILE):
            os.remove(LOG_FILE)
        os.chmod(log_dir, 0o755)
        plant()
        res = subprocess.run([env.agent], capture_output=True)
        err = res.stderr.decode(errors="replace")
        check(res.returncode == status,
              "%s: exit status %d, want %d" % (why, res.returncode, status))
        want = ("Refusing to open %s: %s\nFailed to open log file at %s, error %s\n"
                % (LOG_FILE, why, LOG_FILE, os.strerror(status)))
        check(err == want, "%s: standard error %r, want %r" % (why, err, want))
        with open(victim) as f:
            check(f.read() == "secret\n", "%s: victim written" % why)
        check(stat.S_IMODE(os.stat(victim).st_mode) == 0o600, "%s: victim's mode" % why)

    os.chmod(log_dir, 0o755)
    pid_victim = "/var/run/victim"
    with open(pid_victim, "w") as f:
        f.write("someone else's\n")
    os.symlink(pid_victim, PID_FILE)
    res = subprocess.run([env.agent], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    check(res.returncode == 0, "exit status %d before daemonising" % res.returncode)
    found = wait_for("the pid file refused or the agent started", lambda: re.search(
        r"pid:\[(\d+)\]: \[(?:create_pid_file\]: Failed to create pid file|main\]: DWC OTA)",
        env.log_text()), 20)
    pid = int(found.group(1))
    env.agents.append(pid)
    with open(pid_victim) as f:
        check(f.read() == "someone else's\n", "pid written through the link")
    text = env.log_text()
    check("[ERROR  ] pid:[%d]: [create_pid_file]: Refusing to open %s: it is a symbolic link\n"
          % (pid, PID_FILE) in text, "refusal line")
    check("[INFO   ] pid:[%d]: [create_pid_file]: Failed to create pid file: %s\n"
          % (pid, os.strerror(errno.ELOOP)) in text, "pid file line")
    check(wait_exit(pid, 20) == errno.ELOOP, "exit status after the refused pid file")


def endless_server(port, sent, limit):
    """Answers one download with data that stops only at `limit` bytes or when
    the client goes; adds what it sent to sent[0]."""
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(4)

    def serve():
        with listener:
            conn, _ = listener.accept()
            with conn:
                request = b""
                while b"\r\n\r\n" not in request:
                    data = conn.recv(4096)
                    if not data:
                        return
                    request += data
                block = b"z" * 65536
                try:
                    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: application/gzip\r\n\r\n")
                    while sent[0] < limit:
                        conn.sendall(block)
                        sent[0] += len(block)
                except OSError:
                    pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    return thread


def case_download_size(env):
    env.start_cloud()
    sent = [0]
    limit = 128 << 20
    server = endless_server(HTTP_PORT + 2, sent, limit)
    env.service.add("DuskwillowUpdateJob_endless",
                    env.doc("http://127.0.0.1:%d/a.tar.gz" % (HTTP_PORT + 2), "0" * 32, 1000))
    url, md5, size = env.archive("sized.tar.gz", pre=env.marker_script("pre"))
    # (job, announced size, report): one byte short of the archive fails it.
    # Past the largest file-size limit the kernel honours (2^63 - 1; the first
    # reads as 2^63) the download is not bounded, up to the largest size below
    # 2^64 that the agent takes.
    cases = [("DuskwillowUpdateJob_short", size - 1, "FAILED"),
             ("DuskwillowUpdateJob_exact", size, "SUCCEEDED"),
             ("DuskwillowUpdateJob_int64max", 2**63 - 1, "SUCCEEDED"),
             ("DuskwillowUpdateJob_1e19", 1e19, "SUCCEEDED"),
             ("DuskwillowUpdateJob_largest", 18446744073709549568, "SUCCEEDED")]
    for jid, announced, _ in cases:
        env.service.add(jid, env.doc(url, md5, announced))
    # Without a size the job fails before its download.
    unsized = env.doc(url, md5, size)
    del unsized["ArtifactSize"]
    env.service.add("DuskwillowUpdateJob_unsized", unsized)
    env.start_agent()
    expect_final(env, "DuskwillowUpdateJob_endless", "FAILED",
                 "Failed to download artifact from URI\n")
    server.join(30)
    check(not server.is_alive(), "the endless server still sends")
    log("endless server sent %d bytes" % sent[0])
    check(sent[0] < 32 << 20, "the download took %d bytes" % sent[0])
    for jid, _, status in cases:
        expect_final(env, jid, status, "Failed to download artifact from URI\n"
                     if status == "FAILED" else None)
    expect_final(env, "DuskwillowUpdateJob_unsized", "FAILED", "Failed to parse vexil job\n")
    check(env.marks_made() == ["pre"], "scripts ran: %r" % env.marks_made())
    with open(env.marks + "/pre") as f:
        ran = len(f.read().split())
    check(ran == 4, "pre-install ran %d times, want 4" % ran)
    check("Found artifact of size 9223372036854775808\n" in env.log_text(), "size 2^63 taken")
    # wget's own status for a write that failed, not a signal's.
    check(env.log_text().count("[download_artifact]: Failed to download artifact ret: 3\n") == 2,
          "download failures")
    wait_for("the packages directory emptied", lambda: packages_empty(env), 10)


def case_hung_script(env):
    """Needs the short-wait build: 10 s per command (20 s under the
    sanitizers), 2 s grace, 20 tests (30) for the predecessor's exit."""
    env.start_cloud()
    pids = env.work + "/pids"
    pre = ('"%s" -p "$(cat %s)"\n'
           "(trap '' TERM; exec sleep 1000) &\n"
           'echo $! > "%s.stubborn"\necho $$ > "%s.leader"\nsleep 1000'
           % (env.agent, PID_FILE, pids, pids))
    url, md5, size = env.archive("hung.tar.gz", pre=pre, post=env.marker_script("post"))
    env.service.add("DuskwillowUpdateJob_hung", env.doc(url, md5, size, kind="airlift"))
    old = env.start_agent()
    new = wait_for("the successor's pid", lambda: (read_pid() if read_pid() != old else None), 30)
    env.agents.append(new)
    expect_final(env, "DuskwillowUpdateJob_hung", "FAILED",
                 "Failed to execute pre install script ret -110\n", timeout=60)
    # Killed before the report, the successor (its own session) excepted.
    for name in ("leader", "stubborn"):
        with open(pids + "." + name) as f:
            pid = int(f.read())
        wait_for("the hung script's %s to end" % name, lambda: not alive(pid), 10)
    check(alive(new), "the successor was ended with the hung script")
    # The predecessor stays, so the successor's wait for its exit runs out.
    check(wait_exit(new, 60) == 146, "successor's exit status")
    text = env.log_text()
    check("[ERROR  ] pid:[%d]: [notify_parent]: Parent did not exit, Unknown error -110\n" % new
          in text, "successor's give-up line")
    check("[FATAL  ] pid:[%d]: [main]: Failed to notify parent: -110\n" % new in text,
          "successor's fatal line")
    check("[FATAL  ] pid:[%d]: [run_child_cmd]: Timed out waiting for child process " % old
          in text, "time-out line")
    check(env.marks_made() == [], "post-install ran: %r" % env.marks_made())
    check(alive(old), "predecessor gone")


def case_silent_download(env):
    env.start_cloud()
    with socket.socket() as silent:
        # Accepts connections (the kernel completes them) and never answers.
        silent.bind(("127.0.0.1", HTTP_PORT + 1))
        silent.listen(1)
        url = "http://127.0.0.1:%d/a.tar.gz" % (HTTP_PORT + 1)
        env.service.add("DuskwillowUpdateJob_silent", env.doc(url, "0" * 32, 100))
        env.start_agent()
        expect_final(env, "DuskwillowUpdateJob_silent", "FAILED",
                     "Failed to download artifact from URI\n", timeout=120)
    took = (env.service.reported_at["DuskwillowUpdateJob_silent"]
            - env.service.doc_requested["DuskwillowUpdateJob_silent"])
    log("silent server held the job %.1f s" % took)
    check(took < 75, "a silent server held the job %.1f s" % took)


def case_silent_job_service(env):
    env.start_cloud()
    env.service.mute_gets = 6
    url, md5, size = env.archive("q.tar.gz", pre=env.marker_script("pre"))
    env.service.add("DuskwillowUpdateJob_q", env.doc(url, md5, size))
    env.start_agent()
    expect_final(env, "DuskwillowUpdateJob_q", "SUCCEEDED", None, timeout=90)
    text = env.log_text()
    reset = text.find("Process state: ota_state_reset_connection")
    check(reset > 0, "no reset state")
    sent = text[:reset].count("Publishing on topic:%s/jobs/get message" % T)
    check(sent == 6, "%d pending-job requests before the reset state" % sent)
    check("Transitioning from state: ota_state_query_all_jobs (2), given event: "
          "ota_event_timeout (2)" in text[:reset], "time-out event")
    check(len(env.service.gets) >= 7, "no request after the reset state")


def case_big_update(env):
    """A 64 MB archive: the agent's time from the document request to the
    report, against the same steps run bare."""
    env.start_cloud()
    payload = os.urandom(64 << 20)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as tar:
        for fname, data in (("pre_install.sh", b"#!/bin/sh\ntrue\n"),
                            ("post_install.sh", b"#!/bin/sh\ntrue\n"), ("payload.bin", payload)):
            info = tarfile.TarInfo(fname)
            info.size, info.mode = len(data), 0o755
            tar.addfile(info, io.BytesIO(data))
    url, md5, size = env.publish("big.tar.gz", buf.getvalue())
    del payload, buf
    env.service.add("DuskwillowUpdateJob_big", env.doc(url, md5, size))
    env.start_agent()
    expect_final(env, "DuskwillowUpdateJob_big", "SUCCEEDED", None, timeout=120)
    agent = (env.service.reported_at["DuskwillowUpdateJob_big"]
             - env.service.doc_requested["DuskwillowUpdateJob_big"])
    bare_dir = env.work + "/bare"
    os.makedirs(bare_dir)
    start = time.monotonic()
    for cmd in ('wget -T 30 -t 2 -q -O "%s/artifact.tar.gz" "%s"' % (bare_dir, url),
                'md5sum "%s/artifact.tar.gz" >/dev/null' % bare_dir,
                'tar --no-overwrite-dir -xf "%s/artifact.tar.gz" -C "%s"' % (bare_dir, bare_dir),
                '"%s/pre_install.sh"' % bare_dir, '"%s/post_install.sh"' % bare_dir):
        subprocess.run(["/bin/sh", "-c", cmd], check=True)
    bare = time.monotonic() - start
    log("64 MB update: agent %.2f s, bare steps %.2f s (%.2fx)" % (agent, bare, agent / bare))
    check(agent <= 1.2 * bare + 0.5, "agent %.2f s against %.2f s bare" % (agent, bare))


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}


def inside(case, binary):
    run("ip", "link", "set", "lo", "up")
    run("mount", "--make-rprivate", "/")
    for d in ("/var/log", "/var/run"):
        run("mount", "-t", "tmpfs", "tmpfs", d)
    # Daemonised agents become our children, so their exit status can be read
    # (already so as the PID namespace's first process).
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    env = Env(binary)
    try:
        CASES[case](env)
    except SystemExit:
        raise
    except BaseException:
        log("agent log:\n" + env.log_text()[-20000:])
        raise
    finally:
        env.cleanup()
    if os.environ.get("E2E_SHOW_LOG"):
        log("agent log:\n" + env.log_text()[-20000:])
    log("PASS", case)


def main():
    if len(sys.argv) >= 4 and sys.argv[3] == "--inside":
        inside(sys.argv[1], sys.argv[2])
        return
    if len(sys.argv) != 3 or sys.argv[1] not in CASES:
        sys.exit("usage: e2e.py {%s} <airlift>" % ",".join(sorted(CASES)))
    if os.geteuid() != 0:
        print("e2e: needs root for its namespaces, skipped")
        sys.exit(77)
    # A PID namespace as well: if this harness is killed, the kernel ends every
    # process it started, daemonised agents included.
    os.execvp("unshare", ["unshare", "-m", "-n", "-p", "--fork", "--kill-child", "--mount-proc",
                          sys.executable, os.path.abspath(__file__),
                          sys.argv[1], os.path.abspath(sys.argv[2]), "--inside"])


if __name__ == "__main__":
    main()
