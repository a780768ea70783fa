#!/usr/bin/python3
"""An independent client of the sharing server: Debian's python3-zmq, none of our code.

Starts `share_demo serve` (argv[1]) over a simulated module, connects a DEALER to the port it
prints and exchanges packets frame by frame: address, length, payload. Run it only inside a
network namespace of its own (the server answers discovery by multicast).
"""
import select
import subprocess
import sys

import zmq

SERIAL, BUILD = "0DDC0FFE", 777
VERSION = (1 << 28) | (2 << 24) | 3  # 1.2.3 in the legacy packing


def main(demo):
    server = subprocess.Popen(
        [demo, "serve", "--serial", SERIAL, "--build", str(BUILD), "--version", "1.2.3"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        ready, _, _ = select.select([server.stdout], [], [], 10)
        assert ready, "the server did not start"
        line = server.stdout.readline().decode()
        assert line.startswith("port "), line
        port = int(line.split()[1])

        context = zmq.Context()
        client = context.socket(zmq.DEALER)
        client.setsockopt(zmq.LINGER, 0)
        client.setsockopt(zmq.RCVTIMEO, 3000)
        client.connect("tcp://127.0.0.1:%d" % port)

        def ask(frame):
            client.send(bytes(frame))
            return client.recv()

        # The magic packet is answered by an empty packet from the module's address.
        assert ask([0xAD, 0]) == bytes([4, 0])
        # The build query: command 73, 0xFF; the build comes back big-endian.
        reply = ask([4, 2, 73, 0xFF])
        assert reply[:4] == bytes([4, 6, 73, 0xFF]), reply
        assert int.from_bytes(reply[4:8], "big") == BUILD, reply
        # A get of the system entity's version (class 3, option 7, index 0).
        reply = ask([4, 3, 3, 7 | 0x40, 0x20])
        assert reply[:5] == bytes([4, 7, 3, 7, 0]), reply
        assert int.from_bytes(reply[5:9], "big") == VERSION, reply
        # A reply with one data byte comes back as the three bytes it is.
        assert ask([4, 1, 23]) == bytes([4, 1, 23])
        # A frame that is no packet gets nothing, and the next request its own reply.
        client.send(bytes(31))
        client.send(bytes([4, 3, 23, 1, 2]))
        assert client.recv() == bytes([4, 3, 23, 1, 2])
        client.setsockopt(zmq.RCVTIMEO, 300)
        try:
            extra = client.recv()
            raise AssertionError("unexpected frame %r" % extra)
        except zmq.Again:
            pass
        client.close()
        context.term()
    finally:
        server.stdin.close()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    assert server.returncode == 0, server.stderr.read().decode()
    print("the python3-zmq client exchanged packets with the server")


if __name__ == "__main__":
    main(sys.argv[1])
