#!/usr/bin/python3
"""pyserial's RFC 2217 port manager serving a pty, for the network serial port tests.

    rfc2217_pyserial_server.py DEVICE [--trace-cable]

Prints "listening on PORT" once it listens on a free loopback port, then serves one client at a
time. A pty has no modem lines and no framing, so the port object stands in for them: it prints
"dtr 1", "rts 0" ... for each change the client makes and "line 28800 8E1" for each setting,
and with --trace-cable its CTS follows its RTS as over a trace cable. The rate and the stop bits
also go to the pty's termios, where the test can read them.
"""

import argparse
import os
import select
import socket
import sys

import serial
import serial.rfc2217


class PtyPort(serial.Serial):
    """A serial port on a pty, with modem lines that only this object has."""

    def __init__(self, device, trace_cable):
        self._trace_cable = trace_cable
        self._dtr_now = None
        self._rts_now = None
        self._quiet = True  # the outputs pyserial sets when it opens the port are no news
        super().__init__(device, timeout=0)
        self._quiet = False

    def _reconfigure_port(self, force_update=False):
        # A pty carries bytes, not bits: the kernel keeps 8 data bits and no parity, and glibc's
        # tcsetattr fails when asked for anything else. The pty gets the rate and the stop bits;
        # the framing asked for is reported.
        parity, bytesize = self._parity, self._bytesize
        self._parity, self._bytesize = serial.PARITY_NONE, serial.EIGHTBITS
        try:
            super()._reconfigure_port(force_update)
        finally:
            self._parity, self._bytesize = parity, bytesize
        if not self._quiet:
            print(f"line {self._baudrate} {bytesize}{parity}{int(self._stopbits)}", flush=True)

    def _report(self, name, value):
        if not self._quiet:
            print(f"{name} {int(value)}", flush=True)

    def _update_dtr_state(self):
        if self._dtr_state != self._dtr_now:
            self._dtr_now = self._dtr_state
            self._report("dtr", self._dtr_state)

    def _update_rts_state(self):
        if self._rts_state != self._rts_now:
            self._rts_now = self._rts_state
            self._report("rts", self._rts_state)

    @property
    def cts(self):
        return bool(self._trace_cable and self._rts_now)

    @property
    def dsr(self):
        return False

    @property
    def ri(self):
        return False

    @property
    def cd(self):
        return False


class Connection:
    def __init__(self, sock):
        self.sock = sock

    def write(self, data):
        self.sock.sendall(data)


def serve(port, listener):
    client, _ = listener.accept()
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    manager = serial.rfc2217.PortManager(port, Connection(client))
    fd = port.fileno()
    try:
        while True:
            ready, _, _ = select.select([client, fd], [], [], 0.01)
            if client in ready:
                data = client.recv(4096)
                if not data:
                    return
                port.write(b"".join(manager.filter(data)))
            if fd in ready:
                data = os.read(fd, 4096)
                if data:
                    client.sendall(b"".join(manager.escape(data)))
            manager.check_modem_lines()
    except (ConnectionError, OSError):
        return
    finally:
        client.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("device")
    parser.add_argument("--trace-cable", action="store_true")
    args = parser.parse_args()
    port = PtyPort(args.device, args.trace_cable)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(f"listening on {listener.getsockname()[1]}", flush=True)
    while True:
        serve(port, listener)
        port.reset_input_buffer()


if __name__ == "__main__":
    sys.exit(main())
