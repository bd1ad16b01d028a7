#!/usr/bin/env python3
"""Loopback TLS servers for the telemetry tests.

  tls-test-server.py makecert FOLDER
      writes trusted and untrusted .pem/.key/.der (self-signed, for "localhost"
      and 127.0.0.1) and wrongname (for "wrong.test" only) with openssl.
  tls-test-server.py smtp|smtp-plain|stall|https CERT KEY PORTFILE LOGFILE [SECONDS]
      ("smtp-plain" never offers STARTTLS; "stall" accepts and never answers, recording when the
      client gave up) listens on 127.0.0.1, writes the port to PORTFILE, and appends one JSON
      line per SMTP session or HTTPS request to LOGFILE. Ends after SECONDS
      (60 by default) or as soon as PORTFILE + ".stop" exists.
"""
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

lock = threading.Lock()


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


def smtp_session(conn, context, logfile, offer_starttls=True):
    entry = {"starttls": False, "tls_error": None, "mail_from": None, "rcpt": [], "data": None}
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
                    conn = context.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError) as error:
                    entry["tls_error"] = str(error)
                    break
                entry["starttls"] = True
                f = conn.makefile("rwb")
            elif verb == "MAIL":
                entry["mail_from"] = line[10:].strip()
                reply("250 OK")
            elif verb == "RCPT":
                entry["rcpt"].append(line[8:].strip())
                reply("250 OK")
            elif verb == "DATA":
                reply("354 End data with <CR><LF>.<CR><LF>")
                lines = []
                while True:
                    data_line = read_line(f)
                    if data_line == ".\r\n":
                        break
                    if data_line.startswith(".."):
                        data_line = data_line[1:]
                    lines.append(data_line)
                entry["data"] = "".join(lines)
                reply("250 OK")
            elif verb == "QUIT":
                reply("221 Bye")
                break
            elif verb in ("RSET", "NOOP"):
                reply("250 OK")
            else:
                reply("502 Command not implemented")
    except (EOFError, OSError, ssl.SSLError) as error:
        entry.setdefault("ended", str(error))
    finally:
        try:
            conn.close()
        except OSError:
            pass
        record(logfile, entry)


def stall_session(conn, context, logfile, limit=120.0):
    start = time.time()
    entry = {"stalled": True, "client_closed_after": None}
    try:
        conn.settimeout(0.5)
        while time.time() - start < limit:
            try:
                if not conn.recv(4096):
                    entry["client_closed_after"] = round(time.time() - start, 2)
                    break
            except socket.timeout:
                continue
    except OSError as error:
        entry["client_closed_after"] = round(time.time() - start, 2)
        entry["ended"] = str(error)
    finally:
        try:
            conn.close()
        except OSError:
            pass
        record(logfile, entry)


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
    else:
        handler = https_request
    end = time.time() + seconds
    while time.time() < end and not os.path.exists(portfile + ".stop"):
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        conn.settimeout(20)
        threading.Thread(target=handler, args=(conn, context, logfile), daemon=True).start()
    listener.close()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "makecert":
        os.makedirs(sys.argv[2], exist_ok=True)
        make_cert(sys.argv[2], "trusted")
        make_cert(sys.argv[2], "untrusted")
        make_cert(sys.argv[2], "wrongname", "wrong.test")
        return 0
    if len(sys.argv) in (6, 7) and sys.argv[1] in ("smtp", "smtp-plain", "stall", "https"):
        seconds = float(sys.argv[6]) if len(sys.argv) == 7 else 60.0
        serve(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], seconds)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
