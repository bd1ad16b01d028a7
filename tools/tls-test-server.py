#!/usr/bin/env python3
"""Loopback TLS servers for the telemetry tests.

  tls-test-server.py makecert FOLDER
      writes trusted and untrusted .pem/.key/.der (self-signed, for "localhost"
      and 127.0.0.1) and wrongname (for "wrong.test" only) with openssl.
  tls-test-server.py smtp|smtp-plain|stall|slow-data|slow-answer|silent-quit|refuse-silent-quit|
                     late-accept|https CERT KEY PORTFILE LOGFILE [SECONDS]
      ("smtp-plain" never offers STARTTLS) listens on 127.0.0.1, writes the port to PORTFILE, and
      appends one JSON line per SMTP session or HTTPS request to LOGFILE. Ends after SECONDS
      (60 by default) or as soon as PORTFILE + ".stop" exists.

  The slow servers hold the client back and write two lines: {"holding": PHASE} when they start,
  then {"ended": "client", "patience" or "mail", "after": SECONDS held}: the client closed, the
  server gave up after PATIENCE seconds (written before it closes the connection), or the mail
  came to its end. "stall" accepts and never answers; "slow-data" takes the mail's text at
  SLOW_DATA_RATE bytes a second counted on the wire, one TLS record a second, so that libcurl,
  which counts the mail in whole records, sees it move faster than the crash mail's low-speed
  threshold; "slow-answer" takes the whole mail and then answers it at SLOW_ANSWER_RATE bytes a
  second; "silent-quit" takes the mail, writes its session line, and never answers QUIT;
  "refuse-silent-quit" reads the mail, refuses it (554), writes its session line at QUIT and never
  answers it;
  "late-accept" takes the mail, answers its end LATE_ACCEPT seconds after the connection came
  (the test's total limit less 0.7 s), writes its session line and never answers QUIT.

  An SMTP session's line has "data_seconds": the time from the answer to DATA to the mail's end
  mark; once the mail is answered, "accepted_at" (Unix time, the clock Wine's system time reads)
  and "accepted_after" (seconds since the connection came), or for a refused mail "refused_at" and
  "refused_after".
"""
import json
import os
import select
import socket
import ssl
import subprocess
import sys
import threading
import time

lock = threading.Lock()

PATIENCE = 60.0
SLOW_DATA_RATE = 16384
SLOW_ANSWER_RATE = 2
LATE_ACCEPT = 8 - 0.7


def record(logfile, entry):
    with lock:
        with open(logfile, "a") as f:
            f.write(json.dumps(entry) + "\n")


def make_cert(folder, name, host="localhost"):
    base = os.path.join(folder, name)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
                    "-keyout", base + ".key", "-out", base + ".pem", "-days", "3650",
                    "-subj", "/CN=" + host, "-addext",
                    "subjectAltName=DNS:%s,IP:127.0.0.1" % host if host == "localhost" else
                    "subjectAltName=DNS:" + host],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["openssl", "x509", "-in", base + ".pem", "-outform", "der", "-out", base + ".der"],
                   check=True)


def read_line(f):
    line = f.readline(65536)
    if not line:
        raise EOFError
    return line.decode("latin-1")


class PacedTls:
    """TLS through memory buffers over the raw socket, so that the bytes taken from the wire
    can be paced."""

    def __init__(self, conn, context):
        self.conn = conn
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.rate = None
        self.deadline = None
        self.text = b""
        self.call(self.tls.do_handshake)

    def call(self, function, *args):
        while True:
            try:
                result = function(*args)
                self.flush()
                return result
            except ssl.SSLWantReadError:
                self.flush()
                if self.rate:
                    # A tenth of a second's worth at a time, until the deadline.
                    if time.time() >= self.deadline:
                        raise OutOfPatience
                    time.sleep(0.1)
                    raw = self.conn.recv(max(1, self.rate // 10))
                else:
                    raw = self.conn.recv(65536)
                if not raw:
                    raise EOFError
                self.incoming.write(raw)

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.conn.sendall(data)

    def readline(self, limit=65536):
        while b"\n" not in self.text and len(self.text) < limit:
            self.text += self.call(self.tls.read, 65536)
        end = self.text.find(b"\n") + 1 or len(self.text)
        line, self.text = self.text[:end], self.text[end:]
        return line

    def write(self, data):
        self.call(self.tls.write, data)


class OutOfPatience(Exception):
    pass


class Hold:
    """A slow server holding the client back: one line when it starts, one when it ends."""

    def __init__(self, logfile, phase):
        self.logfile = logfile
        self.entry = {"holding": phase}
        record(logfile, self.entry)
        self.start = time.time()

    def expired(self):
        return time.time() - self.start >= PATIENCE

    def end(self, reason):
        """reason: "client" (it closed), "patience" (it ran out) or "mail" (the mail ended)."""
        if "ended" not in self.entry:
            self.entry.update({"ended": reason, "after": round(time.time() - self.start, 2)})
            record(self.logfile, self.entry)


def smtp_session(conn, context, logfile, offer_starttls=True, slow=None):
    entry = {"starttls": False, "tls_error": None, "mail_from": None, "rcpt": [], "data": None}
    hold = None
    started = time.time()
    try:
        f = conn.makefile("rwb")

        def reply(text):
            f.write(text.encode("latin-1") + b"\r\n")
            f.flush()

        reply("220 localhost ESMTP test server")
        while True:
            line = read_line(f).rstrip("\r\n")
            verb = line[:4].upper()
            if verb in ("EHLO", "HELO"):
                if entry["starttls"] or not offer_starttls:
                    reply("250-localhost\r\n250 8BITMIME")
                else:
                    reply("250-localhost\r\n250-STARTTLS\r\n250 8BITMIME")
            elif line.upper() == "STARTTLS":
                reply("220 Ready to start TLS")
                f.close()
                try:
                    if slow == "slow-data":
                        f = PacedTls(conn, context)
                    else:
                        conn = context.wrap_socket(conn, server_side=True)
                        f = conn.makefile("rwb")
                except (ssl.SSLError, OSError) as error:
                    entry["tls_error"] = str(error)
                    break
                entry["starttls"] = True
            elif verb == "MAIL":
                entry["mail_from"] = line[10:].strip()
                reply("250 OK")
            elif verb == "RCPT":
                entry["rcpt"].append(line[8:].strip())
                reply("250 OK")
            elif verb == "DATA":
                reply("354 End data with <CR><LF>.<CR><LF>")
                data_start = time.time()
                if slow == "slow-data":
                    hold = Hold(logfile, "data")
                    f.rate = SLOW_DATA_RATE
                    f.deadline = hold.start + PATIENCE
                lines = []
                complete = False
                while not (hold and hold.expired()):
                    data_line = read_line(f)
                    if data_line == ".\r\n":
                        complete = True
                        break
                    if data_line.startswith(".."):
                        data_line = data_line[1:]
                    lines.append(data_line)
                if hold:
                    hold.end("mail" if complete else "patience")
                    break
                entry["data"] = "".join(lines)
                entry["data_seconds"] = round(time.time() - data_start, 3)
                if slow == "slow-answer":
                    hold = Hold(logfile, "answer")
                    slow_answer(conn, hold)
                    hold.end("patience")
                    break
                if slow == "late-accept":
                    time.sleep(max(0.0, started + LATE_ACCEPT - time.time()))
                if slow == "refuse-silent-quit":
                    entry["refused_at"] = time.time()
                    entry["refused_after"] = round(entry["refused_at"] - started, 3)
                    reply("554 Transaction failed")
                    continue
                entry["accepted_at"] = time.time()
                entry["accepted_after"] = round(entry["accepted_at"] - started, 3)
                reply("250 OK")
                if slow == "late-accept":
                    record(logfile, entry)
                    hold = Hold(logfile, "quit")
                    hold_until_closed(conn, hold)
                    break
            elif verb == "QUIT":
                if slow in ("silent-quit", "refuse-silent-quit"):
                    record(logfile, entry)
                    hold = Hold(logfile, "quit")
                    hold_until_closed(conn, hold)
                    break
                reply("221 Bye")
                break
            elif verb in ("RSET", "NOOP"):
                reply("250 OK")
            else:
                reply("502 Command not implemented")
    except OutOfPatience:
        hold.end("patience")
    except (EOFError, OSError, ssl.SSLError) as error:
        if hold:
            hold.end("client")
        entry.setdefault("ended", str(error))
    finally:
        try:
            conn.close()
        except OSError:
            pass
        if not hold:
            record(logfile, entry)


def slow_answer(conn, hold):
    """Answers at SLOW_ANSWER_RATE bytes a second, one continued line after another, until the
    client leaves (EOFError) or the patience runs out."""
    text = b"250-Still reading\r\n"
    sent = 0
    while not hold.expired():
        readable, _, _ = select.select([conn], [], [], 1.0 / SLOW_ANSWER_RATE)
        if readable and not conn.recv(4096):
            raise EOFError
        conn.sendall(text[sent % len(text):sent % len(text) + 1])
        sent += 1


def hold_until_closed(conn, hold):
    """Reads and ignores what comes until the client closes (EOFError) or the patience runs out."""
    conn.settimeout(0.5)
    while not hold.expired():
        try:
            if not conn.recv(4096):
                raise EOFError
        except socket.timeout:
            continue
    hold.end("patience")


def stall_session(conn, context, logfile):
    """Accepts and never answers."""
    hold = Hold(logfile, "greeting")
    try:
        hold_until_closed(conn, hold)
    except (EOFError, OSError):
        hold.end("client")
    finally:
        try:
            conn.close()
        except OSError:
            pass


def https_request(conn, context, logfile):
    entry = {"tls_error": None}
    try:
        try:
            conn = context.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as error:
            entry["tls_error"] = str(error)
            return
        f = conn.makefile("rwb")
        request_line = read_line(f).rstrip("\r\n")
        method, path, _ = request_line.split(" ", 2)
        headers = []
        while True:
            line = read_line(f).rstrip("\r\n")
            if not line:
                break
            name, _, value = line.partition(":")
            headers.append([name.strip(), value.strip()])
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value)
        body = f.read(length).decode("latin-1") if length else ""
        entry.update({"method": method, "path": path, "headers": headers, "body": body})
        f.write(b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        f.flush()
    except (EOFError, OSError, ssl.SSLError, ValueError) as error:
        entry.setdefault("ended", str(error))
    finally:
        try:
            conn.close()
        except OSError:
            pass
        record(logfile, entry)


def serve(kind, cert, key, portfile, logfile, seconds):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if kind == "slow-data":
        # A small window that the connections inherit: the client's mail waits in its own
        # buffers, not in ours.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.replace(portfile + ".tmp", portfile)
    if kind == "smtp":
        handler = smtp_session
    elif kind == "smtp-plain":
        handler = lambda conn, context, logfile: smtp_session(conn, context, logfile, False)
    elif kind == "stall":
        handler = stall_session
    elif kind in ("slow-data", "slow-answer", "silent-quit", "refuse-silent-quit", "late-accept"):
        handler = lambda conn, context, logfile: smtp_session(conn, context, logfile, True, kind)
    else:
        handler = https_request
    end = time.time() + seconds
    while time.time() < end and not os.path.exists(portfile + ".stop"):
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        # Only a client that went away waits this long: one on two busy cores can take many
        # seconds between two lines of its mail.
        conn.settimeout(300)
        threading.Thread(target=handler, args=(conn, context, logfile), daemon=True).start()
    listener.close()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "makecert":
        os.makedirs(sys.argv[2], exist_ok=True)
        make_cert(sys.argv[2], "trusted")
        make_cert(sys.argv[2], "untrusted")
        make_cert(sys.argv[2], "wrongname", "wrong.test")
        return 0
    if len(sys.argv) in (6, 7) and sys.argv[1] in ("smtp", "smtp-plain", "stall", "slow-data", "slow-answer", "silent-quit",
                                                    "refuse-silent-quit", "late-accept", "https"):
        seconds = float(sys.argv[6]) if len(sys.argv) == 7 else 60.0
        serve(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], seconds)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
