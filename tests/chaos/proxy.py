"""A TCP proxy on loopback that can delay, freeze and cut the traffic it carries.

The checker puts one between each alert server and the database server, so that a server's
connections can be slowed down, stalled with their sockets left open (as a machine that
vanished from the network), or reset, while the database itself stays up.

    proxy = FaultProxy(("127.0.0.1", 5432))
    proxy.start()                 # proxy.port is the port to connect to
    proxy.delay(0.2)              # every chunk waits 200 ms before it is passed on
    proxy.freeze()                # nothing is passed on; connections stay open
    proxy.thaw()                  # what was held back goes on
    proxy.cut()                   # every connection is reset (RST) on both sides
    proxy.stop()

Run by itself it listens on a port and takes the same commands on standard input, one per
line (delay SECONDS, freeze, thaw, cut, stats), for trying faults by hand.
"""

import argparse
import select
import socket
import struct
import sys
import threading
import time

_CHUNK = 65536


def _close(sock):
    """Closes `sock`, whatever state it is in."""
    try:
        sock.close()
    except OSError:
        pass


def _reset(sock):
    """Closes `sock` with a reset instead of an orderly FIN."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    _close(sock)


class _Link:
    """One client connection and its connection to the target."""

    def __init__(self, proxy, client, upstream):
        self.proxy = proxy
        self.client = client
        self.upstream = upstream
        self.closed = threading.Event()

    def run(self):
        for src, dst in ((self.client, self.upstream), (self.upstream, self.client)):
            threading.Thread(target=self._pump, args=(src, dst), daemon=True).start()

    def _pump(self, src, dst):
        try:
            while not self.closed.is_set():
                readable, _, _ = select.select([src], [], [], 0.2)
                if not readable:
                    continue
                data = src.recv(_CHUNK)
                if not data:
                    break
                self.proxy._hold(self)
                if self.closed.is_set():
                    break
                dst.sendall(data)
                self.proxy._count(len(data))
        except (OSError, ValueError):
            pass
        self.close(reset=False)

    def close(self, reset):
        if self.closed.is_set():
            return
        self.closed.set()
        for sock in (self.client, self.upstream):
            if reset:
                _reset(sock)
            else:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                _close(sock)
        self.proxy._forget(self)


class FaultProxy:
    """Listens on 127.0.0.1 (a free port unless one is given) and forwards to `target`."""

    def __init__(self, target, port=0):
        self.target = target
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._links = set()
        self._delay = 0.0
        self._frozen = False
        self._stopping = False
        self.bytes = 0
        self.connections = 0
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", port))
        self._listener.listen(64)
        self.port = self._listener.getsockname()[1]

    def start(self):
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def _accept(self):
        while not self._stopping:
            try:
                readable, _, _ = select.select([self._listener], [], [], 0.2)
                if not readable:
                    continue
                client, _ = self._listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(self.target, timeout=5)
                upstream.settimeout(None)
            except OSError:
                _reset(client)
                continue
            for sock in (client, upstream):
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            link = _Link(self, client, upstream)
            with self._lock:
                self._links.add(link)
                self.connections += 1
            link.run()

    # ---- What the pumps ask ---------------------------------------------------------------

    def _hold(self, link):
        """Waits while frozen, then for the delay in force."""
        with self._cond:
            while self._frozen and not link.closed.is_set() and not self._stopping:
                self._cond.wait(0.2)
            delay = self._delay
        if delay > 0:
            time.sleep(delay)

    def _count(self, n):
        with self._lock:
            self.bytes += n

    def _forget(self, link):
        with self._lock:
            self._links.discard(link)

    # ---- Commands ---------------------------------------------------------------------------

    def delay(self, seconds):
        with self._cond:
            self._delay = max(0.0, float(seconds))

    def freeze(self):
        with self._cond:
            self._frozen = True

    def thaw(self):
        with self._cond:
            self._frozen = False
            self._cond.notify_all()

    def cut(self):
        """Resets every open connection; new ones are accepted as before."""
        with self._lock:
            links = list(self._links)
        for link in links:
            link.close(reset=True)
        return len(links)

    def clear(self):
        """Back to plain forwarding."""
        self.delay(0)
        self.thaw()

    def open_connections(self):
        with self._lock:
            return len(self._links)

    def stop(self):
        self._stopping = True
        self.thaw()
        try:
            self._listener.close()
        except OSError:
            pass
        self.cut()


def main():
    parser = argparse.ArgumentParser(description="TCP proxy with delay, freeze and cut")
    parser.add_argument("--listen", type=int, default=0, help="port on 127.0.0.1 (default: free)")
    parser.add_argument("target", help="HOST:PORT to forward to (loopback only)")
    args = parser.parse_args()
    host, _, port = args.target.rpartition(":")
    if not (host.startswith("127.") or host in ("localhost", "::1")):
        parser.error("the target must be on this machine")
    proxy = FaultProxy((host, int(port)), args.listen).start()
    print(f"PROXY 127.0.0.1:{proxy.port} -> {host}:{port}", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command = words[0]
        if command == "delay" and len(words) == 2:
            proxy.delay(float(words[1]))
        elif command == "freeze":
            proxy.freeze()
        elif command == "thaw":
            proxy.thaw()
        elif command == "cut":
            print(f"cut {proxy.cut()} connections", flush=True)
        elif command == "stats":
            print(f"open {proxy.open_connections()} total {proxy.connections} "
                  f"bytes {proxy.bytes}", flush=True)
        else:
            print("commands: delay SECONDS | freeze | thaw | cut | stats", file=sys.stderr)
    proxy.stop()


if __name__ == "__main__":
    main()
