"""The gateway for real, in a few steps: two sample devices with their own
certificates, tools/corestub standing in for the core runtime, linkwarden,
and the mosquitto command-line clients as the devices."""

import base64
import json
import os
import queue
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwfixture as g  # noqa: E402

SENSOR, DOOR = "thermostat-1", "door-lock-2"


def step(text):
    print(f"\n== {text}", flush=True)


def client_args(world, device):
    cert, key = world.devices[device]
    return ["-h", "localhost", "-p", str(world.port), "--cafile", world.server_cert,
            "--cert", cert, "--key", key, "-i", device]


def output_lines(proc):
    """A queue of the process's output lines as they come; None at its end."""
    lines = queue.Queue()

    def pump():
        for line in proc.stdout:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return lines


def wait_line(lines, wanted, what, timeout=g.PATIENCE):
    deadline = time.time() + g.scaled(timeout)
    while True:
        try:
            line = lines.get(timeout=max(deadline - time.time(), 0.001))
        except queue.Empty:
            raise SystemExit(f"mosquitto_sub: no {what} in time") from None
        if line is None:
            raise SystemExit(f"mosquitto_sub ended before its {what}")
        if wanted(line):
            return line


def main():
    step("certificates for the gateway and two devices, and a group document listing their fingerprints")
    world = g.World(devices={SENSOR: "rsa", DOOR: "ec"}, start_gateway=False)
    subscriber = None
    try:
        for device, (cert, _) in world.devices.items():
            print(f"   {device}: SHA-256 {g.fingerprint(cert)}")
        step("tools/corestub on 127.0.0.1:8000, then linkwarden on port 8883")
        world.start_gateway()
        print(f"   linkwarden pid {world.gateway.proc.pid} is listening")

        step(f"{DOOR} subscribes with mosquitto_sub")
        # Its debug lines tell when it has subscribed (a message routed before
        # it is connected would be dropped); stdbuf has it write each line at once.
        subscriber = subprocess.Popen(["stdbuf", "-oL", "mosquitto_sub", "-d", *client_args(world, DOOR),
                                       "-t", "#", "-F", "received: %r %t %p", "-C", "1", "-W", "120"],
                                      stdout=subprocess.PIPE, text=True)
        lines = output_lines(subscriber)
        wait_line(lines, lambda line: line.endswith(" received SUBACK"), "SUBACK")

        step(f"{SENSOR} publishes a reading with mosquitto_pub")
        topic, reading = f"home/{SENSOR}/temperature", '{"celsius": 21.5}'
        subprocess.run(["mosquitto_pub", *client_args(world, SENSOR), "-t", topic, "-m", reading], check=True)
        inv = g.wait_until(lambda: world.stub.invocations())
        if not inv:
            raise SystemExit("the router received nothing")
        first = inv[0]
        print(f"   the router function {first['function']} was invoked ({first['invocationType']})")
        print(f"   client context: {json.dumps(g.decode_context(first['clientContext']))}")
        print(f"   payload: {base64.b64decode(first['payloadBase64']).decode()}")

        step(f"the router sends a command to {DOOR}")
        world.route(f"client/{DOOR}", f"home/{DOOR}/command", b"lock")
        line = wait_line(lines, lambda line: line.startswith("received: "), "message")
        retain, rtopic, payload = line[len("received: "):].split(" ", 2)
        print(f"   mosquitto_sub received on {rtopic} (retain {retain}): {payload}")
        if payload != "lock":
            raise SystemExit("the device did not receive the command")
        step("the gateway's log lines, as the local log service received them")
        if not world.logged(f"home/{DOOR}/command"):
            raise SystemExit("the log service received no lines")
        for e in world.stub.log_events():
            print(f"   {e['logGroupName']} {e['timestamp']} {e['message']}")
        print("\nThe demo worked: a device message reached the router, a router message reached a device,"
              " and the gateway's log lines reached the log service.")
    finally:
        step("stopping everything the demo started")
        if subscriber and subscriber.poll() is None:
            subscriber.kill()
        world.close()


if __name__ == "__main__":
    main()
