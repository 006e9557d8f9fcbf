#!/usr/bin/env python3
"""Reference server of the cloud load benchmark: one thread, asyncio and sqlite3 only.

It answers the three routes of the benchmark mix as quorvex-cloud does, so that the two can be
compared under the same wrk run:
  GET   /api/v1/tasks?limit=&offset=   a page of the user's tasks, newest first
  PATCH /api/v1/tasks/{id}             the patchable fields, validated; the task after the change
  POST  /api/v1/tasks                  a new task, validated; the stored task
Every request is authenticated the same way (bearer token, BLAKE2b-256 of it looked up in
access_tokens joined with sessions, expiry checked), replies use the same envelope and task
JSON, the database has the same tables, pragmas and autocommit statements, and the task
notifications are built (there are no sockets to send them to, as in the benchmark).

Usage:
  reference.py --database FILE --seed N --users-out FILE   create N users with one task each and
                                                           write "token task_id" lines
  reference.py --database FILE --listen 127.0.0.1:0        serve; prints "reference listening on
                                                           http://HOST:PORT" on standard error
"""

import argparse
import asyncio
import hashlib
import json
import math
import secrets
import sqlite3
import sys
import time
from urllib.parse import parse_qs, urlsplit

SCHEMA = """
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL UNIQUE, email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL, created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  refresh_hash TEXT NOT NULL UNIQUE, refresh_expires_at BIGINT NOT NULL, created_at BIGINT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS access_tokens (
  token_hash TEXT PRIMARY KEY, session_id BIGINT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  user_id BIGINT NOT NULL, expires_at BIGINT NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS access_tokens_session ON access_tokens(session_id);
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL, description TEXT, ea_name TEXT NOT NULL, ea_file TEXT, symbol TEXT NOT NULL,
  timeframe TEXT NOT NULL, date_from TEXT, date_to TEXT, initial_deposit DOUBLE PRECISION,
  parameters TEXT NOT NULL, param_ranges TEXT NOT NULL, optimization_algorithm TEXT,
  optimization_config TEXT NOT NULL, schedule TEXT, ai_enhanced INTEGER, llm_provider TEXT,
  status TEXT NOT NULL, progress INTEGER NOT NULL DEFAULT 0, current_iteration INTEGER NOT NULL DEFAULT 0,
  total_iterations INTEGER NOT NULL DEFAULT 0, best_profit DOUBLE PRECISION, best_parameters TEXT,
  error_message TEXT, scheduled_task_id BIGINT, created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS tasks_user ON tasks(user_id, id);
"""

TASK_COLUMNS = (
    "id, name, description, ea_name, ea_file, symbol, timeframe, date_from, date_to, initial_deposit, parameters, "
    "param_ranges, optimization_algorithm, optimization_config, schedule, ai_enhanced, llm_provider, status, progress, "
    "current_iteration, total_iterations, best_profit, best_parameters, error_message, created_at, updated_at")
STATUSES = {"pending", "running", "paused", "completed", "failed", "cancelled"}

# name, kind, patchable: the same table as the server's.
FIELDS = [
    ("name", "text", True), ("description", "opt_text", True), ("ea_name", "text", False),
    ("ea_file", "opt_text", False), ("symbol", "text", False), ("timeframe", "text", False),
    ("date_from", "opt_text", False), ("date_to", "opt_text", False), ("initial_deposit", "number", False),
    ("parameters", "object", False), ("param_ranges", "object", True), ("optimization_algorithm", "opt_text", False),
    ("optimization_config", "object", True), ("schedule", "object", False), ("ai_enhanced", "flag", False),
    ("llm_provider", "opt_text", False), ("status", "status", True), ("progress", "percent", True),
    ("current_iteration", "count", True), ("total_iterations", "count", True), ("best_profit", "number", True),
    ("best_parameters", "string_map", True), ("error_message", "opt_text", True),
]


class ApiError(Exception):
    def __init__(self, status, detail):
        super().__init__(detail)
        self.status = status
        self.detail = detail


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)


def token_hash(token):
    return hashlib.blake2b(token.encode(), digest_size=32).hexdigest()


def iso_time(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(t))


def json_text(v, fallback):
    if v is None:
        return fallback
    try:
        return json.loads(v)
    except ValueError:
        return fallback


def real(v):
    return None if v is None or not math.isfinite(v) else float(v)


def task_json(row):
    (id_, name, description, ea_name, ea_file, symbol, timeframe, date_from, date_to, initial_deposit, parameters,
     param_ranges, algorithm, config, schedule, ai, llm, status, progress, current, total, best_profit,
     best_parameters, error_message, created_at, updated_at) = row
    return {
        "id": id_, "name": name, "description": description, "ea_name": ea_name, "ea_file": ea_file,
        "symbol": symbol, "timeframe": timeframe, "date_from": date_from, "date_to": date_to,
        "initial_deposit": real(initial_deposit), "parameters": json_text(parameters, {}),
        "param_ranges": json_text(param_ranges, {}), "optimization_algorithm": algorithm,
        "optimization_config": json_text(config, {}), "schedule": json_text(schedule, None),
        "ai_enhanced": None if ai is None else ai != 0, "llm_provider": llm, "status": status,
        "progress": progress, "current_iteration": current, "total_iterations": total,
        "best_profit": real(best_profit), "best_parameters": json_text(best_parameters, None),
        "error_message": error_message, "created_at": iso_time(created_at), "updated_at": iso_time(updated_at),
    }


def string_values(obj, name):
    if not isinstance(obj, dict):
        raise ApiError(400, name + " must be an object")
    out = {}
    for k, v in obj.items():
        if isinstance(v, str):
            out[k] = v
        elif isinstance(v, bool):
            out[k] = "true" if v else "false"
        elif isinstance(v, int):
            out[k] = str(v)
        elif isinstance(v, float):
            out[k] = dumps(v)
        elif v is None:
            out[k] = ""
        else:
            raise ApiError(400, name + "." + k + " must be a value, not a list or object")
    return out


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def column_value(name, kind, patchable, v):
    if kind == "text":
        if not isinstance(v, str):
            raise ApiError(400, name + " must be a string")
        if len(v.encode()) > 10000:
            raise ApiError(400, name + " must be at most 10000 characters")
        return v
    if kind == "opt_text":
        if v is None:
            return None
        if not isinstance(v, str):
            raise ApiError(400, name + " must be a string or null")
        if len(v.encode()) > 100000:
            raise ApiError(400, name + " must be at most 100000 characters")
        return v
    if kind == "number":
        if v is None:
            return None
        if not is_number(v) or not math.isfinite(v):
            raise ApiError(400, name + " must be a number or null")
        return float(v)
    if kind in ("count", "percent"):
        if not is_number(v):
            raise ApiError(400, name + " must be a number")
        d = float(v)
        if not math.isfinite(d) or d < 0 or d > 1e15:
            raise ApiError(400, name + " must be a number of at least 0")
        n = int(round(d))
        return min(n, 100) if kind == "percent" else n
    if kind == "object":
        if v is None:
            return None if patchable or name == "schedule" else "{}"
        if not isinstance(v, dict):
            raise ApiError(400, name + " must be an object")
        return dumps(v)
    if kind == "flag":
        if v is None:
            return None
        if isinstance(v, bool):
            return 1 if v else 0
        if isinstance(v, int) and v in (0, 1):
            return v
        raise ApiError(400, name + " must be true, false or null")
    if kind == "status":
        if not isinstance(v, str) or v not in STATUSES:
            raise ApiError(400, name + " must be one of pending, running, paused, completed, failed, cancelled")
        return v
    if v is None:  # string_map
        return None
    return dumps(string_values(v, name))


def ok(data, message="ok"):
    return 200, dumps({"code": 200, "message": message, "detail": None, "data": data})


def error(status, detail):
    return status, dumps({"code": status, "message": detail, "detail": detail, "data": None})


class App:
    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self.db.executescript("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;")
        self.db.execute("PRAGMA busy_timeout=5000")
        self.db.executescript(SCHEMA)

    def notify(self, user_id, kind, data, message):
        data.setdefault("message", message)
        # Built as the server builds it; no socket listens in the benchmark.
        return user_id, dumps({"type": kind, "data": data, "message": message})

    def user_for_token(self, header):
        if len(header) < 8 or header[:7].lower() != "bearer ":
            return None
        token = header[7:]
        if not token or len(token) > 200:
            return None
        row = self.db.execute(
            "SELECT a.user_id, a.expires_at FROM access_tokens a JOIN sessions s ON s.id = a.session_id "
            "WHERE a.token_hash = ? AND a.revoked = 0 AND s.revoked = 0", (token_hash(token),)).fetchone()
        if row is None or row[1] <= int(time.time()):
            return None
        return row[0]

    def load_task(self, user_id, id_):
        row = self.db.execute("SELECT " + TASK_COLUMNS + " FROM tasks WHERE id = ? AND user_id = ?",
                              (id_, user_id)).fetchone()
        if row is None:
            raise ApiError(404, "task not found")
        return task_json(row)

    def handle(self, method, target, headers, body):
        parts = urlsplit(target)
        path = parts.path
        if path == "/api/v1/tasks":
            if method not in ("GET", "POST"):
                return error(405, "method " + method + " is not allowed on " + path)
        elif path.startswith("/api/v1/tasks/") and path.count("/") == 4:
            if method != "PATCH":
                return error(405, "method " + method + " is not allowed on " + path)
        else:
            return error(404, "no such endpoint: " + path)
        user_id = self.user_for_token(headers.get("authorization", ""))
        if user_id is None:
            return error(401, "not signed in, or the access token is invalid or expired")
        try:
            if method == "GET":
                return self.list_tasks(user_id, parse_qs(parts.query))
            doc = self.body(body)
            if method == "POST":
                return self.create_task(user_id, doc)
            return self.update_task(user_id, path.rsplit("/", 1)[1], doc)
        except ApiError as e:
            return error(e.status, e.detail)

    @staticmethod
    def body(body):
        if not body:
            return {}
        try:
            doc = json.loads(body)
        except ValueError:
            raise ApiError(400, "the request body is not valid JSON")
        if not isinstance(doc, dict):
            raise ApiError(400, "the request body must be a JSON object")
        return doc

    def list_tasks(self, user_id, query):
        def number(name, default, cap):
            text = query.get(name, [""])[-1]
            if not text:
                return default
            if not text.isdigit():
                raise ApiError(400, name + " must be a whole number")
            return min(int(text), cap)
        limit = number("limit", -1, 1000)
        offset = number("offset", 0, 1 << 62)
        rows = self.db.execute(
            "SELECT " + TASK_COLUMNS + " FROM tasks WHERE user_id = ? ORDER BY id DESC LIMIT ? OFFSET ?",
            (user_id, limit, offset)).fetchall()
        return ok([task_json(r) for r in rows])

    def create_task(self, user_id, doc):
        cols, values = [], []
        for name, kind, patchable in FIELDS:
            if name not in doc or (doc[name] is None and kind == "text"):
                if name in ("name", "ea_name"):
                    raise ApiError(400, name + " is required")
                continue
            v = doc[name]
            if kind == "text" and v == "" and name in ("name", "ea_name"):
                raise ApiError(400, name + " must not be empty")
            cols.append(name)
            values.append(column_value(name, kind, patchable, v))
        for col, v in (("symbol", "EURUSD"), ("timeframe", "H1"), ("parameters", "{}"), ("param_ranges", "{}"),
                       ("optimization_config", "{}"), ("status", "pending")):
            if col not in cols:
                cols.append(col)
                values.append(v)
        now = int(time.time())
        cols += ["user_id", "created_at", "updated_at"]
        values += [user_id, now, now]
        sql = "INSERT INTO tasks (" + ", ".join(cols) + ") VALUES (" + ", ".join("?" * len(cols)) + ") RETURNING id"
        id_ = self.db.execute(sql, values).fetchone()[0]
        task = self.load_task(user_id, id_)
        self.notify(user_id, "task_start", {"task_id": id_, "name": task["name"], "status": task["status"]},
                    "Task #%d created: %s" % (id_, task["name"]))
        return ok(task, "created")

    def update_task(self, user_id, id_text, doc):
        if not id_text.isdigit() or len(id_text) > 18 or int(id_text) <= 0:
            raise ApiError(404, "task not found")
        id_ = int(id_text)
        before = self.load_task(user_id, id_)
        sets, values = [], []
        for name, kind, patchable in FIELDS:
            if name not in doc or not patchable:
                continue
            v = doc[name]
            if kind == "text" and v == "":
                raise ApiError(400, name + " must not be empty")
            sets.append(name + " = ?")
            values.append(column_value(name, kind, patchable, v))
        if not sets:
            return ok(before)
        sets.append("updated_at = ?")
        values += [int(time.time()), id_, user_id]
        self.db.execute("UPDATE tasks SET " + ", ".join(sets) + " WHERE id = ? AND user_id = ?", values)
        after = self.load_task(user_id, id_)
        status = after["status"]
        tag = "Task #%d" % id_
        final = status in ("completed", "failed", "cancelled")
        if after["progress"] != before["progress"] and not final:
            self.notify(user_id, "task_progress",
                        {"task_id": id_, "progress": after["progress"], "current_iteration": after["current_iteration"],
                         "total_iterations": after["total_iterations"]},
                        "%s progress: %d%%" % (tag, after["progress"]))
        if status != before["status"]:
            if status == "completed":
                self.notify(user_id, "task_complete", {"task_id": id_, "best_profit": after["best_profit"],
                                                       "best_parameters": after["best_parameters"]}, tag + " completed")
            elif status == "failed":
                err = after["error_message"] if isinstance(after["error_message"], str) else "failed"
                self.notify(user_id, "task_failed", {"task_id": id_, "error": err}, tag + " failed: " + err)
        return ok(after, "updated")

    def seed(self, count, out_path):
        now = int(time.time())
        lines = []
        for i in range(1, count + 1):
            name = "bench%d" % i
            user_id = self.db.execute(
                "INSERT INTO users (username, email, password_hash, created_at, updated_at) VALUES (?, ?, ?, ?, ?) "
                "RETURNING id", (name, name + "@example.com", "-", now, now)).fetchone()[0]
            session = self.db.execute(
                "INSERT INTO sessions (user_id, refresh_hash, refresh_expires_at, created_at) VALUES (?, ?, ?, ?) "
                "RETURNING id", (user_id, token_hash(secrets.token_urlsafe(32)), now + 86400, now)).fetchone()[0]
            token = secrets.token_urlsafe(32)
            self.db.execute("INSERT INTO access_tokens (token_hash, session_id, user_id, expires_at) VALUES (?, ?, ?, ?)",
                            (token_hash(token), session, user_id, now + 3600))
            _, reply = self.create_task(user_id, {"name": "bench", "ea_name": "BenchEA", "symbol": "EURUSD",
                                                  "timeframe": "H1"})
            lines.append("%s %d\n" % (token, json.loads(reply)["data"]["id"]))
        with open(out_path, "w") as f:
            f.writelines(lines)


REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 404: "Not Found", 405: "Method Not Allowed",
           413: "Payload Too Large", 500: "Internal Server Error"}


async def serve_client(app, reader, writer):
    try:
        while True:
            try:
                head = await reader.readuntil(b"\r\n\r\n")
            except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
                return
            lines = head.decode("latin-1").split("\r\n")
            try:
                method, target, version = lines[0].split(" ", 2)
            except ValueError:
                return
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
            length = int(headers.get("content-length", "0") or 0)
            if length > (1 << 20):
                status, body = error(413, "request body larger than 1048576 bytes")
                keep = False
            else:
                data = await reader.readexactly(length) if length else b""
                try:
                    status, body = app.handle(method, target, headers, data)
                except Exception as e:  # the server's catch-all answers 500 as well
                    print("reference: %s %s failed: %s" % (method, target, e), file=sys.stderr)
                    status, body = error(500, "internal server error")
                keep = headers.get("connection", "").lower() != "close" and version == "HTTP/1.1"
            payload = body.encode()
            writer.write(("HTTP/1.1 %d %s\r\nServer: reference\r\nContent-Type: application/json\r\n"
                          "Content-Length: %d\r\n%s\r\n" % (status, REASONS.get(status, "Error"), len(payload),
                                                             "" if keep else "Connection: close\r\n")).encode())
            writer.write(payload)
            await writer.drain()
            if not keep:
                return
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


async def serve(app, host, port):
    server = await asyncio.start_server(lambda r, w: serve_client(app, r, w), host, port, backlog=4096)
    bound = server.sockets[0].getsockname()
    print("reference listening on http://%s:%d" % (bound[0], bound[1]), file=sys.stderr, flush=True)
    async with server:
        await server.serve_forever()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--database", required=True)
    p.add_argument("--seed", type=int)
    p.add_argument("--users-out")
    p.add_argument("--listen", default="127.0.0.1:0")
    args = p.parse_args()
    app = App(args.database)
    if args.seed is not None:
        if not args.users_out:
            p.error("--seed needs --users-out")
        app.seed(args.seed, args.users_out)
        return
    host, _, port = args.listen.rpartition(":")
    try:
        asyncio.run(serve(app, host, int(port)))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
