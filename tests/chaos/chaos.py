#!/usr/bin/env python3
"""Fault-injection checker for kestrins-nt.

Runs the real programs (two servers on one PostgreSQL database, each through a proxy of its
own and with two simulated modems, or one server on the file data.mdb), sends alerts,
resolves and replies for a while, injects faults at random meanwhile, lets the faults stop,
waits for the escalation to catch up and then checks what the simulators, the journals, the
event logs and the database say against the guarantees the server makes. See README.md.
"""

import argparse
import collections
import heapq
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from proxy import FaultProxy  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

GROUPS = ("OPS", "NET")
LEVELS = 3
KEYS_PER_GROUP = 5
CLAIM_SECONDS = 15
TICK = 1.0
# Beyond the two ticks: time for a restarted server to open its database and modems, and for
# a page that fell due to go out.
SETTLE_MARGIN = 20.0
# How far past its response time a waiting level may be at the final check.
OVERDUE_SLACK = 2 * TICK + 10.0

INVARIANTS = (
    ("accepted-paged", "every alert answered OK is in the database and paged at level 1"),
    ("code-once", "no level code is sent twice unless logged as a possible duplicate"),
    ("no-page-after-end", "no level is paged after its alert was acknowledged or resolved"),
    ("reply-kept", "every reply acknowledged to the network (AT+CNMA) is in the database"),
    ("one-code", "every waiting level has at most one code"),
    ("settles", "after the faults stop every alert ends or waits correctly in time"),
)


def member_number(group_index, level):
    return f"+4477009{group_index + 1:02d}{level:02d}0"


def last9(number):
    digits = re.sub(r"\D", "", number or "")
    return digits[-9:]


def parse_local(text):
    """A stored local date-time text as seconds since the epoch (None when unreadable)."""
    text = (text or "").strip()
    for fmt in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d"):
        try:
            return time.mktime(time.strptime(text, fmt))
        except ValueError:
            pass
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def xml_escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


class Recorder:
    """Counts and notes shared by every thread."""

    def __init__(self, log_path):
        self.lock = threading.Lock()
        self.ops = collections.Counter()
        self.faults = collections.Counter()
        self.t0 = time.time()
        self.log = open(log_path, "a", buffering=1)

    def note(self, text):
        line = f"{time.time() - self.t0:8.2f} {text}"
        with self.lock:
            self.log.write(line + "\n")

    def op(self, kind):
        with self.lock:
            self.ops[kind] += 1

    def fault(self, kind):
        with self.lock:
            self.faults[kind] += 1


# ---- The programs ------------------------------------------------------------------------


class Simulator:
    """One kestrins-modemsim behind a link in a server's home, its output kept with times."""

    def __init__(self, binary, link, control, log_path, name, on_sms):
        self.binary = binary
        self.link = link
        self.control = control
        self.name = name
        self.on_sms = on_sms
        self.log = open(log_path, "a", buffering=1)
        self.lock = threading.Lock()
        # (time, kind, payload): kind is "deliver" (number, text), "cnma", "reset" (the line
        # closed or its server died: nothing pending is owed an acknowledgement any more).
        self.events = []
        self.sms = []  # (time sent, time its send began, number, text)
        self.plugged = True
        self.proc = None
        self._last_cmgs = None

    def start(self):
        self.proc = subprocess.Popen(
            [self.binary, "--link", self.link, "--control", self.control],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log, text=True,
            bufsize=1)
        first = self.proc.stdout.readline().strip()
        if first != "PTY " + self.link:
            raise RuntimeError(f"{self.name}: the simulator said {first!r}")
        threading.Thread(target=self._read, daemon=True).start()
        deadline = time.time() + 10
        while not os.path.exists(self.control):
            if time.time() > deadline:
                raise RuntimeError(f"{self.name}: no control FIFO at {self.control}")
            time.sleep(0.05)

    def _read(self):
        for raw in self.proc.stdout:
            now = time.time()
            line = raw.rstrip("\n")
            self.log.write(f"{now:.3f} {line}\n")
            with self.lock:
                if line.startswith("CMD AT+CMGS="):
                    self._last_cmgs = now
                elif line.startswith("CMD AT+CNMA"):
                    self.events.append((now, "cnma", None))
                elif line.startswith("CTL deliver "):
                    _, _, rest = line.partition("CTL deliver ")
                    number, _, text = rest.partition(" ")
                    self.events.append((now, "deliver", (number, text)))
                elif line.startswith("CTL hangup"):
                    self.events.append((now, "reset", "hangup"))
                elif line.startswith("SMS "):
                    _, number, text = (line.split(" ", 2) + [""])[:3]
                    began = self._last_cmgs if self._last_cmgs is not None else now
                    self.sms.append((now, began, number, text))
            if line.startswith("SMS "):
                self.on_sms(self, line)

    def mark_reset(self, why):
        with self.lock:
            self.events.append((time.time(), "reset", why))

    def ctl(self, line):
        """Writes one control line into the FIFO; False when the simulator does not listen."""
        try:
            fd = os.open(self.control, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return False
        try:
            os.write(fd, (line + "\n").encode())
            return True
        except OSError:
            return False
        finally:
            os.close(fd)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.ctl("quit")
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class Server:
    """One kestrins-nt in a home of its own."""

    def __init__(self, name, home, binary, modemsim, recorder, on_sms, store_ini):
        self.name = name
        self.home = home
        self.binary = binary
        self.recorder = recorder
        self.port = free_port()
        self.status_port = free_port()
        self.lock = threading.Lock()  # one fault at a time on this server
        self.proc = None
        self.stopped = False  # SIGSTOP in force
        os.makedirs(home, exist_ok=True)
        self.modems = [
            Simulator(modemsim, os.path.join(home, f"modem{m}"),
                      os.path.join(home, f"modem{m}.ctl"),
                      os.path.join(home, f"modem{m}.log"), f"{name}/modem{m}", on_sms)
            for m in "AB"
        ]
        with open(os.path.join(home, "kestrins.ini"), "w") as ini:
            ini.write(f"AlertMonitorPort={free_port()}\r\n"
                      f"AlertServerPort={self.port}\r\n"
                      f"COMPort={','.join(m.link for m in self.modems)}\r\n"
                      "Handshake=NONE\r\n"
                      f"StatusPort={self.status_port}\r\nApiPort=0\r\n"
                      f"ClaimSeconds={CLAIM_SECONDS}\r\n"
                      # its clients are all this host: it may take every slot
                      "MaxConnectionsPerClient=10\r\n" + store_ini)
        self.log_path = os.path.join(home, "server.log")

    def env(self):
        env = dict(os.environ)
        env["KESTRINS_HOME"] = self.home
        return env

    def initdb(self):
        out = subprocess.run([self.binary, "-initdb"], env=self.env(), cwd=self.home,
                             capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError(f"{self.name}: -initdb failed: {out.stdout}{out.stderr}")

    def start(self):
        with open(self.log_path, "a") as log:
            log.write(f"==== started at {time.strftime('%Y-%m-%d %H:%M:%S')}\n")
            log.flush()
            self.proc = subprocess.Popen([self.binary, "-debug"], env=self.env(),
                                         cwd=self.home, stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT)
        self.stopped = False

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def kill9(self):
        if self.running():
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
        for modem in self.modems:
            modem.mark_reset("server killed")

    def sigstop(self):
        if self.running():
            os.kill(self.proc.pid, signal.SIGSTOP)
            self.stopped = True

    def sigcont(self):
        if self.running():
            os.kill(self.proc.pid, signal.SIGCONT)
        self.stopped = False

    def terminate(self):
        if not self.running():
            return
        os.kill(self.proc.pid, signal.SIGCONT)
        os.kill(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()

    def ask(self, request, timeout=8.0):
        """Sends one request; the answer line, or None without one."""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
                s.settimeout(timeout)
                s.sendall(request.encode("utf-8"))
                data = b""
                while b"\n" not in data and b"</Response>" not in data:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                return data.decode("utf-8", "replace").strip() or None
        except OSError:
            return None

    def wait_ready(self, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            answer = self.ask("<Request><Command>Status</Command></Request>", 3)
            if answer and "Waiting For Alert" in answer:
                return True
            if not self.running():
                return False
            time.sleep(0.25)
        return False

    def text(self, name):
        try:
            with open(os.path.join(self.home, name), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""


# ---- The database ------------------------------------------------------------------------


class PgStore:
    def __init__(self, url, password):
        parsed = urllib.parse.urlparse(url)
        query = urllib.parse.parse_qs(parsed.query)
        self.host = parsed.hostname or "127.0.0.1"
        self.port = parsed.port or 5432
        self.user = query.get("user", [""])[0]
        self.admin_db = parsed.path.lstrip("/")
        self.password = password
        self.db = f"kestrins_chaos_{os.getpid()}"
        self.holders = []

    def _env(self):
        env = dict(os.environ)
        env["PGPASSWORD"] = self.password
        env["PGCONNECT_TIMEOUT"] = "5"
        return env

    def _psql(self, db, sql, timeout=30):
        out = subprocess.run(
            ["psql", "-X", "-q", "-A", "-t", "-F", "\x1f", "-v", "ON_ERROR_STOP=1",
             "-h", self.host, "-p", str(self.port), "-U", self.user, "-d", db, "-c", sql],
            env=self._env(), capture_output=True, text=True, timeout=timeout)
        if out.returncode != 0:
            raise RuntimeError(f"psql: {out.stderr.strip()}")
        return [line.split("\x1f") for line in out.stdout.splitlines() if line != ""]

    def create(self):
        self._psql(self.admin_db, f"create database {self.db}")

    def drop(self):
        for attempt in range(20):
            try:
                self._psql(self.admin_db, f"drop database if exists {self.db} with (force)")
                return
            except (RuntimeError, subprocess.TimeoutExpired):
                time.sleep(0.5)

    def url(self, port=None):
        return f"postgresql://127.0.0.1:{port or self.port}/{self.db}?user={self.user}"

    def ini(self, port):
        return f"DataStore={self.url(port)}\r\nDataStorePassword={self.password}\r\n"

    def query(self, sql, timeout=30):
        return self._psql(self.db, sql, timeout)

    def execute(self, sql):
        self._psql(self.db, sql)

    def hold_lock(self, table, seconds):
        """A session that locks every row of `table` for `seconds`; returns its process."""
        sql = (f"begin; select count(*) from (select 1 from {table} for update) s; "
               f"select pg_sleep({seconds:.1f}); commit;")
        return subprocess.Popen(
            ["psql", "-X", "-q", "-h", self.host, "-p", str(self.port), "-U", self.user,
             "-d", self.db, "-c", sql],
            env=self._env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)

    LOCK_TABLES = ("tbnumbers", "tbalertnum", "tbalertnew", "tboutqueue", "tbinqueue")


class FileStore:
    def __init__(self, path):
        self.path = path

    def _connect(self, timeout=10.0):
        db = sqlite3.connect(self.path, timeout=timeout, isolation_level=None)
        return db

    def query(self, sql, timeout=30):
        db = self._connect(timeout)
        try:
            return [["" if v is None else str(v) for v in row] for row in db.execute(sql)]
        finally:
            db.close()

    def execute(self, sql):
        db = self._connect()
        try:
            db.execute(sql)
        finally:
            db.close()

    def hold_lock(self, seconds):
        """Holds the file as a session in BEGIN EXCLUSIVE would, for `seconds` (blocking)."""
        out = subprocess.Popen(["sqlite3", self.path], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        out.stdin.write(".timeout 10000\nbegin exclusive;\n")
        out.stdin.flush()
        return out


# ---- The run -----------------------------------------------------------------------------


class Chaos:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.workdir = tempfile.mkdtemp(prefix="kestrins-chaos-")
        self.rec = Recorder(os.path.join(self.workdir, "chaos.log"))
        self.bin = args.bin
        self.servers = []
        self.proxies = []
        self.store = None
        self.stop_ops = threading.Event()
        self.stop_faults = threading.Event()
        self.ops_lock = threading.Lock()
        self.requests = []  # dicts: what was asked and answered
        self.acks_due = []  # heap of (time, seq, number, code)
        self.acked = set()
        self.codes_seen = []
        self.seq = 0
        self.stranger = 0
        self.op_slots = threading.Semaphore(8)
        self.holders = []
        self.samples = collections.defaultdict(list)  # invariant -> examples seen during run
        self.db_lock = threading.Lock()
        self.fault_threads = []
        self.rsp_minutes = args.response_minutes
        self.notes = collections.Counter()  # what the report shows beside the violations

    # ---- Set-up

    def setup(self):
        nt = os.path.join(self.bin, "kestrins-nt")
        sim = os.path.join(self.bin, "kestrins-modemsim")
        for program in (nt, sim):
            if not os.access(program, os.X_OK):
                raise SystemExit(f"chaos: {program} is missing (build it, or pass --bin)")
        if self.args.engine == "pg":
            url = os.environ.get("KESTRINS_TEST_PG")
            if not url:
                raise SystemExit("chaos: KESTRINS_TEST_PG is not set "
                                 "(eval \"$(scripts/pg-test-cluster.sh)\" sets it)")
            self.store = PgStore(url, os.environ.get("KESTRINS_TEST_PG_PASSWORD", ""))
            self.store.create()
            self.rec.note(f"database {self.store.db}")
            for i in range(2):
                proxy = FaultProxy((self.store.host, self.store.port)).start()
                self.proxies.append(proxy)
                self.servers.append(Server(f"s{i + 1}", os.path.join(self.workdir, f"s{i + 1}"),
                                           nt, sim, self.rec, self.on_sms,
                                           self.store.ini(proxy.port)))
            # The tables are made directly, not through a proxy.
            first = self.servers[0]
            ini_path = os.path.join(first.home, "kestrins.ini")
            with open(ini_path) as f:
                ini = f.read()
            with open(ini_path, "w") as f:
                f.write(ini.replace(f":{self.proxies[0].port}/", f":{self.store.port}/"))
            first.initdb()
            with open(ini_path, "w") as f:
                f.write(ini)
        else:
            server = Server("s1", os.path.join(self.workdir, "s1"), nt, sim, self.rec,
                            self.on_sms, "")
            self.servers.append(server)
            server.initdb()
            self.store = FileStore(os.path.join(server.home, "data.mdb"))
        self.store.execute(f"update tbalertnum set rsp_time={self.rsp_minutes}")
        for g, group in enumerate(GROUPS):
            self.store.execute(f"insert into tbalertgrp (grp_code, grp_rsp_time) "
                               f"values ('{group}', {self.rsp_minutes})")
            for level in range(1, LEVELS + 1):
                self.store.execute(
                    "insert into tbalertusr (grp_code, usr_lvl, usr_mobile) values "
                    f"('{group}', {level}, '{member_number(g, level)}')")
        for server in self.servers:
            for modem in server.modems:
                modem.start()
            server.start()
        for server in self.servers:
            if not server.wait_ready(90):
                raise RuntimeError(f"{server.name} did not become ready; see {server.log_path}")
        self.rec.note("servers ready")

    # ---- Operations

    def on_sms(self, sim, line):
        m = re.match(r"SMS (\S+) Code:(\d+)\.\.", line)
        if not m:
            return
        number, code = m.group(1), m.group(2)
        with self.ops_lock:
            self.codes_seen.append(code)
            if self.stop_ops.is_set():
                return
            r = self.rng.random()
            if r < 0.45:
                # The member answers, sooner or (now and then) after the level expired.
                delay = self.rng.uniform(1, self.rsp_minutes * 60 * 1.15)
                self.seq += 1
                heapq.heappush(self.acks_due, (time.time() + delay, self.seq, number, code))

    def plugged_modems(self):
        return [m for s in self.servers for m in s.modems if m.plugged]

    def deliver(self, number, text, kind):
        modems = self.plugged_modems()
        if not modems:
            return
        modem = self.rng.choice(modems)
        if modem.ctl(f"deliver {number} {text}"):
            self.rec.op(kind)

    def send_request(self, server, request, record):
        answer = server.ask(request)
        record["answered"] = time.time()
        record["answer"] = answer
        if answer is None:
            record["result"] = "none"
        elif "<Code>0</Code>" in answer:
            record["result"] = "ok"
        else:
            record["result"] = "refused"
        with self.ops_lock:
            self.requests.append(record)
        self.rec.op(f"{record['kind']} {record['result']}")

    def spawn_request(self, server, request, record):
        if not self.op_slots.acquire(timeout=10):
            self.rec.op("skipped (client slots full)")
            return

        def run():
            try:
                self.send_request(server, request, record)
            finally:
                self.op_slots.release()

        threading.Thread(target=run, daemon=True).start()

    def one_operation(self):
        with self.ops_lock:
            self.seq += 1
            n = self.seq
        group = self.rng.choice(GROUPS)
        server = self.rng.choice(self.servers)
        r = self.rng.random()
        now = time.time()
        if r < 0.35:
            text = f"chaos {n} {group}"
            request = (f"<Request><Command>Alert</Command><Group>{group}</Group>"
                       f"<Message>{xml_escape(text)}</Message></Request>")
            self.spawn_request(server, request, dict(kind="alert", group=group, key=None,
                                                     text=text, sent=now, server=server.name))
        elif r < 0.65:
            key = f"host{self.rng.randrange(KEYS_PER_GROUP)}/svc"
            text = f"chaos {n} {group} {key}"
            request = (f"<Request><Command>Alert</Command><Group>{group}</Group>"
                       f"<Message>{xml_escape(text)}</Message><Key>{xml_escape(key)}</Key>"
                       "</Request>")
            targets = [server]
            kind = "keyed alert"
            if self.rng.random() < 0.2:
                # The same request to every listener at once, as the README suggests.
                targets = list(self.servers) if len(self.servers) > 1 else [server, server]
                kind = "keyed alert to all"
            for target in targets:
                self.spawn_request(target, request, dict(kind=kind, group=group, key=key,
                                                         text=text, sent=now,
                                                         server=target.name))
        elif r < 0.8:
            key = f"host{self.rng.randrange(KEYS_PER_GROUP)}/svc"
            request = (f"<Request><Command>Resolve</Command><Group>{group}</Group>"
                       f"<Key>{xml_escape(key)}</Key></Request>")
            self.spawn_request(server, request, dict(kind="resolve", group=group, key=key,
                                                     text=None, sent=now, server=server.name))
        elif r < 0.9:
            with self.ops_lock:
                codes = self.codes_seen[-30:]
                self.stranger += 1
                stranger = f"+4479990{self.stranger:05d}"
            if codes:
                self.deliver(stranger, self.rng.choice(codes), "stranger reply")
        else:
            if self.rng.random() < 0.5:
                self.deliver(member_number(self.rng.randrange(len(GROUPS)), 1),
                             f"stray {n} thanks", "stray reply")
            else:
                self.deliver(f"+4479991{n:05d}", str(self.rng.randrange(900000000, 999999999)),
                             "stray code")

    def due_acks(self):
        now = time.time()
        while True:
            with self.ops_lock:
                if not self.acks_due or self.acks_due[0][0] > now:
                    return
                _, _, number, code = heapq.heappop(self.acks_due)
                if (number, code) in self.acked:
                    continue
                self.acked.add((number, code))
            self.deliver(number, code, "member ack")

    def run_operations(self, until):
        while time.time() < until:
            self.one_operation()
            self.due_acks()
            self.sample_invariants()
            time.sleep(self.rng.expovariate(1 / self.args.op_interval))
        self.stop_ops.set()

    # ---- Sampled checks while it runs

    _last_sample = 0.0
    _reported = set()

    def sample_invariants(self):
        if time.time() - self._last_sample < 5:
            return
        self._last_sample = time.time()
        try:
            rows = self.store.query(
                "select alr_code, count(*) from tbalertnew group by alr_code "
                "having count(*) > 1", timeout=5)
            for alr, count in rows:
                if ("alert", alr) in self._reported:
                    continue
                self._reported.add(("alert", alr))
                self.samples["one-code"].append(
                    f"alert {alr} waited with {count} codes at once (seen at "
                    f"{time.strftime('%H:%M:%S')})")
            rows = self.store.query(
                "select distinct a.grp_code, a.alr_key, a.alr_code from tbalert a "
                "join tbalertnew n on n.alr_code=a.alr_code where a.alr_key is not null",
                timeout=5)
            waiting = collections.defaultdict(set)
            for group, key, alr in rows:
                waiting[(group.upper(), key)].add(alr)
            for (group, key), codes in waiting.items():
                seen = (group, key, frozenset(codes))
                if len(codes) > 1 and seen not in self._reported:
                    self._reported.add(seen)
                    self.samples["one-code"].append(
                        f"group {group} key {key}: alerts {', '.join(sorted(codes, key=int))} "
                        f"waiting at once (seen at {time.strftime('%H:%M:%S')})")
        except (RuntimeError, subprocess.TimeoutExpired, sqlite3.Error):
            pass  # the database is held or cut off: the next sample tries again

    # ---- Faults

    def fault_kinds(self):
        kinds = ["kill -9", "SIGSTOP", "modem unplug", "modem slow", "hold database"]
        if self.proxies:
            kinds += ["proxy delay", "proxy freeze", "proxy cut"]
        return kinds

    def run_faults(self):
        while not self.stop_faults.wait(self.rng.uniform(*self.args.fault_gap)):
            kind = self.rng.choice(self.fault_kinds())
            seed = self.rng.random()
            t = threading.Thread(target=self.inject, args=(kind, random.Random(seed)),
                                 daemon=True)
            t.start()
            self.fault_threads.append(t)

    def _pause(self, seconds):
        """Waits `seconds` or until the faults are told to stop."""
        self.stop_faults.wait(seconds)

    def inject(self, kind, rng):
        try:
            if kind in ("kill -9", "SIGSTOP"):
                server = rng.choice(self.servers)
                if not server.lock.acquire(blocking=False):
                    return
                try:
                    if kind == "kill -9":
                        self.rec.fault(kind)
                        self.rec.note(f"fault kill -9 {server.name}")
                        server.kill9()
                        self._pause(rng.uniform(1, 8))
                        server.start()
                        self.rec.note(f"restart {server.name}")
                    else:
                        self.rec.fault(kind)
                        seconds = rng.uniform(2, 20)
                        self.rec.note(f"fault SIGSTOP {server.name} {seconds:.1f}s")
                        server.sigstop()
                        self._pause(seconds)
                        server.sigcont()
                        self.rec.note(f"SIGCONT {server.name}")
                finally:
                    server.lock.release()
            elif kind == "modem unplug":
                modem = rng.choice([m for s in self.servers for m in s.modems])
                with self.ops_lock:
                    if not modem.plugged:
                        return
                    modem.plugged = False
                self.rec.fault(kind)
                seconds = rng.uniform(2, 20)
                self.rec.note(f"fault hangup {modem.name} {seconds:.1f}s")
                modem.ctl("hangup")
                self._pause(seconds)
                modem.ctl("reopen")
                # Deliveries go to it again once it is back on its link.
                deadline = time.time() + 10
                while not os.path.islink(modem.link) and time.time() < deadline:
                    time.sleep(0.1)
                modem.plugged = True
                self.rec.note(f"reopen {modem.name}")
            elif kind == "modem slow":
                # Each answer of one modem comes late, so that its sends take long and the
                # other faults meet them half-way.
                modem = rng.choice([m for s in self.servers for m in s.modems])
                with self.ops_lock:
                    if getattr(modem, "slow", False):
                        return
                    modem.slow = True
                self.rec.fault(kind)
                seconds = rng.uniform(10, 30)
                ms = rng.randrange(200, 1500)
                self.rec.note(f"fault slow {modem.name} {ms} ms for {seconds:.1f}s")
                modem.ctl(f"slow {ms}")
                self._pause(seconds)
                modem.ctl("slow 0")
                modem.slow = False
                self.rec.note(f"{modem.name} quick again")
            elif kind == "hold database":
                if not self.db_lock.acquire(blocking=False):
                    return
                try:
                    seconds = rng.uniform(3, 12)
                    self.rec.fault(kind)
                    if isinstance(self.store, PgStore):
                        table = rng.choice(PgStore.LOCK_TABLES)
                        self.rec.note(f"fault lock {table} {seconds:.1f}s")
                        holder = self.store.hold_lock(table, seconds)
                        self.holders.append(holder)
                        try:
                            holder.wait(seconds + 30)
                        except subprocess.TimeoutExpired:
                            os.kill(holder.pid, signal.SIGKILL)
                            holder.wait()
                    else:
                        self.rec.note(f"fault begin exclusive {seconds:.1f}s")
                        holder = self.store.hold_lock(seconds)
                        self.holders.append(holder)
                        self._pause(seconds)
                        try:
                            holder.stdin.write("commit;\n.quit\n")
                            holder.stdin.close()
                            holder.wait(30)
                        except (OSError, subprocess.TimeoutExpired):
                            os.kill(holder.pid, signal.SIGKILL)
                            holder.wait()
                    self.rec.note("lock released")
                finally:
                    self.db_lock.release()
            else:
                i = rng.randrange(len(self.proxies))
                proxy = self.proxies[i]
                self.rec.fault(kind)
                if kind == "proxy cut":
                    n = proxy.cut()
                    self.rec.note(f"fault cut proxy {i + 1}: {n} connections")
                elif kind == "proxy delay":
                    seconds = rng.uniform(5, 20)
                    delay = rng.uniform(0.02, 0.5)
                    self.rec.note(f"fault delay proxy {i + 1} {delay:.2f}s for {seconds:.1f}s")
                    proxy.delay(delay)
                    self._pause(seconds)
                    proxy.delay(0)
                else:
                    # Now and then long enough for the lead to have to pass on, as when the
                    # server's machine vanished from the network without closing anything.
                    seconds = rng.uniform(30, 60) if rng.random() < 0.15 else rng.uniform(2, 15)
                    self.rec.note(f"fault freeze proxy {i + 1} {seconds:.1f}s")
                    proxy.freeze()
                    self._pause(seconds)
                    proxy.thaw()
                self.rec.note(f"proxy {i + 1} clear")
        except Exception as e:  # a fault that fails is noted; the run goes on
            self.rec.note(f"fault {kind} failed: {e!r}")

    def end_faults(self):
        self.stop_faults.set()
        for t in self.fault_threads:
            t.join(60)
        for proxy in self.proxies:
            proxy.clear()
        for server in self.servers:
            if server.stopped:
                server.sigcont()
            if not server.running():
                server.start()
        for modem in (m for s in self.servers for m in s.modems):
            modem.ctl("slow 0")
            if not modem.plugged:
                modem.ctl("reopen")
                modem.plugged = True

    # ---- The checks

    def read_db(self):
        # Select every column as text.
        q = self.store.query
        alerts = q("select alr_code, grp_code, msg_text, coalesce(alr_key,''), "
                   "coalesce(alr_sts,''), date_created from tbalert")
        levels = q("select lvl_code, rsp_code, alr_code, usr_lvl, coalesce(lvl_sts,''), "
                   "coalesce(lvl_out_date,''), coalesce(lvl_ack_date,''), "
                   "coalesce(date_created,'') from tbalertlvl")
        waiting = q("select rsp_code, alr_code, lvl_code, usr_lvl, lvl_out_date from tbalertnew")
        inqueue = q("select msgfrom, coalesce(msgcontent,'') from tbinqueue")
        intemp = q("select msgfrom from tbintemp")
        outqueue = q("select msgcode, msgno, coalesce(rsp_code,0), coalesce(msgout,''), "
                     "coalesce(msgclaim,'') from tboutqueue")
        return alerts, levels, waiting, inqueue, intemp, outqueue

    def check(self, settled_at):
        v = collections.defaultdict(list)
        for name, examples in self.samples.items():
            v[name].extend(examples)
        alerts, levels, waiting, inqueue, intemp, outqueue = self.read_db()
        now = time.time()
        alert_by = {a[0]: a for a in alerts}
        levels_of = collections.defaultdict(list)
        level_by_code = {}
        for row in levels:
            levels_of[row[2]].append(row)
            level_by_code[row[1]] = row
        for rows in levels_of.values():
            rows.sort(key=lambda r: int(r[0]))

        sms = []  # (sent, began, number, code, sim)
        for server in self.servers:
            for modem in server.modems:
                for sent, began, number, text in modem.sms:
                    m = re.match(r"Code:(\d+)\.\.", text)
                    if m:
                        sms.append((sent, began, number, m.group(1), modem.name))
        sms_by_code = collections.defaultdict(list)
        for item in sms:
            sms_by_code[item[3]].append(item)

        journals_out = "".join(s.text("sms-out.txt") for s in self.servers)
        journals_in = "".join(s.text("sms-in.txt") for s in self.servers)
        logs = "".join(s.text("server.log") for s in self.servers)
        duplicate_notes = [line for line in (journals_out + logs).splitlines()
                           if "duplicate" in line.lower()]

        # 1. Every alert answered OK is stored and paged at level 1.
        for req in self.requests:
            if req["result"] != "ok" or req["kind"] == "resolve":
                continue
            if req["key"] is None:
                found = [a for a in alerts if a[2] == req["text"] and a[1] == req["group"]]
            else:
                found = [a for a in alerts if a[1] == req["group"] and a[3] == req["key"]
                         and (a[2] == req["text"] or
                              (parse_local(a[5]) or 0) <= req["answered"] + 1)]
            if not found:
                v["accepted-paged"].append(
                    f"{req['kind']} {req['text']!r} answered OK by {req['server']} at "
                    f"{time.strftime('%H:%M:%S', time.localtime(req['answered']))} "
                    "is not in the database")
                continue
            if req["key"] is not None and not any(a[2] == req["text"] for a in found):
                continue  # a repeat, counted on the alert that waited
            alert = found[0]
            rows = levels_of.get(alert[0], [])
            first = [r for r in rows if r[3] == "1"]
            if not first:
                v["accepted-paged"].append(f"alert {alert[0]} ({req['text']!r}) has no level 1")
                continue
            code = first[0][1]
            if sms_by_code.get(code):
                continue
            if first[0][4] == "Resolved" or alert[4] == "Resolved":
                continue  # resolved before its first page went out: withdrawn
            if f"Code:{code}.." in journals_out:
                continue  # given up (journalled ER..) or sent: the journal says so
            v["accepted-paged"].append(
                f"alert {alert[0]} ({req['text']!r}) level 1 code {code} was never paged "
                f"(level status {first[0][4] or 'waiting'})")

        # 2. No level code is sent twice, unless logged as a possible duplicate.
        for code, items in sorted(sms_by_code.items(), key=lambda kv: int(kv[0])):
            if len(items) < 2:
                continue
            if any(re.search(rf"\b{code}\b", line) for line in duplicate_notes):
                continue
            where = ", ".join(f"{sim} at {time.strftime('%H:%M:%S', time.localtime(t))}"
                              for t, _, _, _, sim in items)
            lvl = level_by_code.get(code)
            what = f"alert {lvl[2]} level {lvl[3]}" if lvl else "unknown level"
            v["code-once"].append(f"code {code} ({what}) sent {len(items)} times: {where}")

        # 3. Nothing is paged after the alert was acknowledged or resolved.
        resolves = [r for r in self.requests if r["kind"] == "resolve" and r["result"] == "ok"]
        for alr, rows in levels_of.items():
            ended_rows = [r for r in rows if r[4] in ("Ack", "Resolved")]
            if ended_rows:
                first_end = ended_rows[0]
                later = [r for r in rows if int(r[0]) > int(first_end[0])]
                for r in later:
                    v["no-page-after-end"].append(
                        f"alert {alr}: level {r[3]} (code {r[1]}) created at {r[7]} after "
                        f"level {first_end[3]} (code {first_end[1]}) was marked "
                        f"{first_end[4]}" + (f" at {first_end[6]}" if first_end[6] else ""))
            end = None
            for r in rows:
                if r[4] == "Ack":
                    t = parse_local(r[6])
                    if t is not None:
                        end = min(end, t + 1) if end else t + 1
            alert = alert_by.get(alr)
            if alert and alert[3] and (alert[4] == "Resolved" or
                                       any(r[4] == "Resolved" for r in rows)):
                created = parse_local(alert[5]) or 0
                candidates = [r["answered"] for r in resolves
                              if r["group"] == alert[1] and r["key"] == alert[3]
                              and r["sent"] >= created + 1]
                if candidates:
                    t = min(candidates)
                    end = min(end, t) if end else t
            if end is None:
                continue
            for r in rows:
                for sent, began, number, code, sim in sms_by_code.get(r[1], []):
                    if began > end + 1.0:
                        v["no-page-after-end"].append(
                            f"alert {alr}: code {code} (level {r[3]}) to {number} through "
                            f"{sim} began at {time.strftime('%H:%M:%S', time.localtime(began))}"
                            f", after the alert ended at "
                            f"{time.strftime('%H:%M:%S', time.localtime(end))}")

        # 4. Every reply acknowledged to the network is in the database.
        journalled = collections.Counter()
        for line in journals_in.splitlines():
            _, _, body = line.partition(" - ")
            parts = body.split("..", 2)
            if len(parts) == 3:
                journalled[(last9(parts[1]), parts[2].split(" [")[0].strip())] += 1
        # A reply the server says it did not store and left unacknowledged, for the network to
        # deliver again: the single AT+CNMA that follows acknowledges a later message. The
        # simulator does not deliver again, so such a reply is gone; it is counted apart.
        declined = collections.Counter(
            (last9(m.group(1)), m.group(2)) for m in re.finditer(
                r"Received SMS from (\S+) on (\S+) not stored, and not acknowledged", logs))
        stored_from = collections.Counter(last9(r[0]) for r in inqueue)
        stored_from.update(last9(r[0]) for r in intemp)
        for server in self.servers:
            for modem in server.modems:
                with modem.lock:
                    events = list(modem.events)
                for i, (t, kind, payload) in enumerate(events):
                    if kind != "deliver":
                        continue
                    acked = False
                    for t2, kind2, _ in events[i + 1:]:
                        if kind2 == "reset":
                            break
                        if kind2 == "cnma":
                            acked = True
                            break
                    if not acked:
                        continue
                    number, text = payload
                    key = (last9(number), text.upper().strip())
                    if journalled[key] > 0:
                        journalled[key] -= 1
                        continue
                    if stored_from[last9(number)] > 0:
                        continue
                    if declined[(last9(number), modem.link)] > 0:
                        declined[(last9(number), modem.link)] -= 1
                        self.notes["replies left for redelivery (not acknowledged)"] += 1
                        continue
                    lvl = level_by_code.get(text)
                    if lvl and lvl[4] == "Ack" and last9(number) in {
                            last9(member_number(g, int(lvl[3]))) for g in range(len(GROUPS))}:
                        continue  # acknowledged, although its journal line is missing
                    v["reply-kept"].append(
                        f"reply {text!r} from {number} through {modem.name} at "
                        f"{time.strftime('%H:%M:%S', time.localtime(t))} was acknowledged "
                        "(AT+CNMA) but is neither journalled nor stored")

        # 5. Every waiting level has at most one code.
        per_alert = collections.Counter(w[1] for w in waiting)
        for alr, count in per_alert.items():
            if count > 1:
                v["one-code"].append(f"alert {alr} waits with {count} codes at the end")
        for alr, rows in levels_of.items():
            by_level = collections.defaultdict(list)
            for r in rows:
                by_level[r[3]].append(r[1])
            for level, codes in by_level.items():
                if len(codes) > 1:
                    v["one-code"].append(
                        f"alert {alr} level {level} got {len(codes)} codes: {', '.join(codes)}")

        # 6. After the faults stopped, every alert ends or waits in time.
        limit = self.rsp_minutes * 60 + OVERDUE_SLACK
        waiting_alerts = set(w[1] for w in waiting)
        for w in waiting:
            out = parse_local(w[4])
            if out is not None and now - out > limit:
                v["settles"].append(
                    f"alert {w[1]} level {w[3]} (code {w[0]}) has waited {now - out:.0f} s, "
                    f"response time {self.rsp_minutes * 60} s")
            elif out is not None and now - out > 30 and not sms_by_code.get(w[0]) and \
                    f"Code:{w[0]}.." not in journals_out:
                v["settles"].append(
                    f"alert {w[1]} level {w[3]} (code {w[0]}) waits since {w[4]} but its page "
                    "never went out")
        for a in alerts:
            if a[0] in waiting_alerts or a[4] in ("Resolved", "Unanswered"):
                continue
            if any(r[4] == "Ack" for r in levels_of.get(a[0], [])):
                continue
            v["settles"].append(f"alert {a[0]} ({a[2]!r}) neither waits nor ended")
        for r in inqueue:
            v["settles"].append(f"reply from {r[0]} still unprocessed in tbinqueue at the end")
        return v

    # ---- The report

    def report(self, v):
        out = []
        out.append("")
        out.append(f"Kestrins chaos run: engine {self.args.engine}, seed {self.args.seed}, "
                   f"{self.args.minutes} min of faults, work directory {self.workdir}")
        out.append("")
        out.append(f"{'Operations':<40}{'count':>8}")
        for kind, count in sorted(self.rec.ops.items()):
            out.append(f"  {kind:<38}{count:>8}")
        out.append("")
        out.append(f"{'Faults':<40}{'count':>8}")
        for kind, count in sorted(self.rec.faults.items()):
            out.append(f"  {kind:<38}{count:>8}")
        out.append("")
        if self.notes:
            out.append(f"{'Notes':<50}{'count':>8}")
            for kind, count in sorted(self.notes.items()):
                out.append(f"  {kind:<48}{count:>8}")
            out.append("")
        out.append(f"{'Invariant':<40}{'violations':>10}")
        total = 0
        for name, text in INVARIANTS:
            n = len(v.get(name, []))
            total += n
            out.append(f"  {name:<38}{n:>10}   {text}")
        for name, _ in INVARIANTS:
            examples = v.get(name, [])
            if examples:
                out.append("")
                out.append(f"{name}: first {min(len(examples), self.args.examples)} of "
                           f"{len(examples)}")
                for e in examples[:self.args.examples]:
                    out.append(f"  - {e}")
        out.append("")
        out.append("RESULT: " + ("PASS, no violation" if total == 0 else
                                 f"FAIL, {total} violations"))
        text = "\n".join(out)
        print(text, flush=True)
        with open(os.path.join(self.workdir, "report.txt"), "w") as f:
            f.write(text + "\n")
        return total

    # ---- The whole

    def cleanup(self):
        self.stop_ops.set()
        self.stop_faults.set()
        for holder in self.holders:
            if holder.poll() is None:
                os.kill(holder.pid, signal.SIGKILL)
                holder.wait()
        for server in self.servers:
            try:
                server.terminate()
            except ProcessLookupError:
                pass
            for modem in server.modems:
                modem.stop()
        for proxy in self.proxies:
            proxy.stop()
        if isinstance(self.store, PgStore) and not self.args.keep:
            self.store.drop()

    def run(self):
        print(f"chaos: engine {self.args.engine}, seed {self.args.seed}, "
              f"{self.args.minutes} min, work directory {self.workdir}", flush=True)
        total = 1
        try:
            self.setup()
            faults = threading.Thread(target=self.run_faults, daemon=True)
            faults.start()
            self.run_operations(time.time() + self.args.minutes * 60)
            self.rec.note("operations and faults stop")
            self.end_faults()
            faults.join(60)
            for server in self.servers:
                server.wait_ready(60)
            settle = self.rsp_minutes * 60 + 2 * TICK + SETTLE_MARGIN
            self.rec.note(f"settling for {settle:.0f} s")
            print(f"chaos: faults stopped; settling for {settle:.0f} s", flush=True)
            deadline = time.time() + settle
            while time.time() < deadline:
                time.sleep(1)  # the settle period computed from the response time
            total = self.report(self.check(deadline))
        finally:
            self.cleanup()
        if total == 0 and not self.args.keep:
            shutil.rmtree(self.workdir, ignore_errors=True)
        return 0 if total == 0 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--engine", choices=("pg", "file"), default="pg",
                        help="pg: two servers on the PostgreSQL test cluster (default); "
                             "file: one server on data.mdb")
    parser.add_argument("--minutes", type=float, default=3.0,
                        help="how long operations and faults go on (default 3)")
    parser.add_argument("--seed", type=int, default=None, help="random seed (default: random)")
    parser.add_argument("--bin", default=os.path.join(REPO, "build", "bin"),
                        help="directory of kestrins-nt and kestrins-modemsim")
    parser.add_argument("--response-minutes", type=int, default=1,
                        help="the groups' response time in minutes (default 1)")
    parser.add_argument("--op-interval", type=float, default=0.5,
                        help="mean seconds between operations (default 0.5)")
    parser.add_argument("--fault-gap", type=float, nargs=2, default=(3.0, 10.0),
                        metavar=("MIN", "MAX"), help="seconds between faults (default 3 10)")
    parser.add_argument("--examples", type=int, default=3,
                        help="examples shown per violated invariant (default 3)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the work directory and the database after a clean run")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 2**31)
    sys.exit(Chaos(args).run())


if __name__ == "__main__":
    main()
