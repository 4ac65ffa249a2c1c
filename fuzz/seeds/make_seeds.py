#!/usr/bin/env python3
"""Writes the seed inputs of the server, event-stream and secret-redaction fuzz targets into
this directory.

Server seeds start with one byte that tells the target how to split the rest into writes
(0: one write). HTTP/2 seeds hold the frames that follow the client connection preface,
which the target sends itself. Run again after changing it; the output is deterministic.
"""
import os
import random
import string
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
LOCAL_MODEL = "qwen2-vl-7b-instruct-q4_k_m"


def write(target, name, data):
    directory = os.path.join(HERE, target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def chat_body(stream, model=LOCAL_MODEL, text="list the files"):
    body = '{"model":"%s","messages":[{"role":"user","content":"%s"}]' % (model, text)
    if stream:
        body += ',"stream":true'
    return (body + "}").encode()


def http1(method, path, headers=(), body=b"", version="HTTP/1.1", length=True):
    head = "%s %s %s\r\nhost: 127.0.0.1\r\n" % (method, path, version)
    for name, value in headers:
        head += "%s: %s\r\n" % (name, value)
    if length and (body or method == "POST"):
        head += "content-length: %d\r\n" % len(body)
    return head.encode() + b"\r\n" + body


def chunked(body, size=7):
    out = b""
    for i in range(0, len(body), size):
        piece = body[i:i + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


JSON = [("content-type", "application/json")]


def http1_seeds():
    seeds = {
        "health": http1("GET", "/health"),
        "head_health": http1("HEAD", "/health"),
        "models": http1("GET", "/v1/models?x=1"),
        "stats": http1("GET", "/stats", [("connection", "close")]),
        "options": http1("OPTIONS", "/v1/chat/completions",
                         [("origin", "http://localhost:3000"),
                          ("access-control-request-method", "POST")]),
        "chat": http1("POST", "/v1/chat/completions", JSON, chat_body(False)),
        "chat_stream": http1("POST", "/v1/chat/completions", JSON, chat_body(True)),
        "chat_remote": http1("POST", "/v1/chat/completions",
                             JSON + [("authorization", "Bearer k")],
                             chat_body(True, "gpt-4o", "explain this design")),
        "chat_chunked": http1("POST", "/v1/chat/completions",
                              JSON + [("transfer-encoding", "chunked")],
                              chunked(chat_body(False)), length=False),
        "chat_expect": http1("POST", "/v1/chat/completions",
                             JSON + [("expect", "100-continue")], chat_body(True)),
        "chat_http10": http1("POST", "/v1/chat/completions", JSON, chat_body(True),
                             version="HTTP/1.0"),
        "chat_bad_json": http1("POST", "/v1/chat/completions", JSON, b'{"model":1,"messages":['),
        "too_large": http1("POST", "/v1/chat/completions",
                           JSON + [("content-length", "99999999")], length=False),
        "ollama": http1("GET", "/api/tags") + http1("GET", "/api/ps")
        + http1("POST", "/api/show", JSON, b'{"name":"m"}'),
        "pipelined": http1("GET", "/health") + http1("POST", "/v1/chat/completions", JSON,
                                                     chat_body(True)) + http1("GET", "/v1/models"),
        "absolute_target": http1("GET", "http://127.0.0.1/health"),
        "not_found": http1("DELETE", "/nowhere", [("x-a", "1"), ("x-a", "2")]),
        "bad_version": b"GET / HTTP/9.9\r\n\r\n",
    }
    # Transfer-Encodings that leave the body's length uncertain, each hiding a whole second
    # request where the body would be: refused, and the hidden request never served.
    hidden = http1("POST", "/v1/chat/completions", JSON, chat_body(False, "gpt-4o", "hidden"))
    for name, coding, version, body in [
        ("te_identity", "identity", "HTTP/1.1", hidden),
        ("te_gzip", "gzip", "HTTP/1.1", hidden),
        ("te_xchunked", "xchunked", "HTTP/1.1", hidden),
        ("te_chunked_identity", "chunked, identity", "HTTP/1.1", chunked(hidden)),
        ("te_gzip_chunked", "gzip, chunked", "HTTP/1.1", chunked(hidden)),
        ("te_empty", "", "HTTP/1.1", hidden),
        ("te_http10_chunked", "chunked", "HTTP/1.0", chunked(hidden)),
    ]:
        seeds[name] = http1("POST", "/v1/chat/completions",
                            JSON + [("transfer-encoding", coding)], body, version=version,
                            length=False)
    seeds["te_identity_get"] = http1("GET", "/health", [("transfer-encoding", "identity")]) + hidden
    for name, data in seeds.items():
        write("http1_server", name, b"\x00" + data)
    # The same requests written byte by byte and in small pieces.
    write("http1_server", "pipelined_bytewise", b"\x01" + seeds["pipelined"])
    write("http1_server", "chat_chunked_pieces", b"\x05" + seeds["chat_chunked"])
    # The request-head reader takes the bytes as they are, plus heads near its edges.
    seeds.update({
        "browser": b"GET /stats HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n"
                   b"Accept: text/html,*/*;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n"
                   b"Cookie: a=1; b=2\r\nAccept: again\r\n\r\n",
        "http10_keep_alive": b"GET / HTTP/1.0\r\nConnection: te, Keep-Alive\r\n\r\n",
        "blanks": b"GET /?q HTTP/1.1\r\nX-Tab:\t a\tb \t\r\nX-Empty:\r\nX-Blank:  \r\n\r\n",
        "two_lengths": b"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
        "length_list": b"POST / HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\nx",
        "fold": b"GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
        "upgrade": b"GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n",
    })
    for name, data in seeds.items():
        write("http1_request_head", name, data)


# --- HTTP/2 -------------------------------------------------------------------------------

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, \
    CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY_FLAG = 0x1, 0x1, 0x4, 0x8, 0x20


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) \
        + payload


def settings(*entries):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in entries))


def literal(index, value):
    """Literal header field without indexing, name from the static table."""
    value = value.encode()
    assert index < 15 and len(value) < 127
    return bytes([index, len(value)]) + value


def literal_new(name, value):
    name, value = name.encode(), value.encode()
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def request_block(method, path, extra=b""):
    method_field = {"GET": b"\x82", "POST": b"\x83"}.get(method) or literal(2, method)
    return method_field + b"\x86" + literal(4, path) + literal(1, "127.0.0.1") + extra


CONTENT_TYPE_JSON = b"\x0f\x10" + bytes([len("application/json")]) + b"application/json"


def content_length(value):
    return b"\x0f\x0d" + bytes([len(value)]) + value.encode()


def get(stream, path):
    return frame(HEADERS, END_HEADERS | END_STREAM, stream, request_block("GET", path))


def post(stream, path, body, split=False):
    block = request_block("POST", path, CONTENT_TYPE_JSON)
    if split:
        return (frame(HEADERS, 0, stream, block[:5]) + frame(CONTINUATION, END_HEADERS, stream,
                                                              block[5:])
                + frame(DATA, 0, stream, body[:10]) + frame(DATA, END_STREAM, stream, body[10:]))
    return frame(HEADERS, END_HEADERS, stream, block) + frame(DATA, END_STREAM, stream, body)


def http2_seeds():
    start = settings((3, 100), (4, 65535)) + frame(SETTINGS, ACK, 0)
    seeds = {
        "health": start + get(1, "/health"),
        "several": start + get(1, "/health") + get(3, "/v1/models") + get(5, "/stats")
        + frame(HEADERS, END_HEADERS | END_STREAM, 7, request_block("OPTIONS", "/x")),
        "chat": start + post(1, "/v1/chat/completions", chat_body(False)),
        "chat_stream": start + post(1, "/v1/chat/completions", chat_body(True)),
        "chat_continuation": start + post(1, "/v1/chat/completions", chat_body(True), split=True),
        "zero_window": settings((4, 0)) + post(1, "/v1/chat/completions", chat_body(True))
        + frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 10))
        + frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1000)),
        "reset": start + post(1, "/v1/chat/completions", chat_body(True))
        + frame(RST_STREAM, 0, 1, struct.pack(">I", 8)) + get(3, "/health"),
        "ping_priority": start + frame(PING, 0, 0, b"12345678")
        + frame(PRIORITY, 0, 3, struct.pack(">IB", 1, 16)) + get(3, "/health"),
        "goaway": start + get(1, "/health") + frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0)),
        "padded_priority_headers": start + frame(
            HEADERS, END_HEADERS | END_STREAM | PADDED | PRIORITY_FLAG, 1,
            bytes([3]) + struct.pack(">IB", 0, 15) + request_block("GET", "/health") + b"\0\0\0"),
        "header_fields": start + frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block(
            "GET", "/v1/models", literal_new("x-custom", "v") + literal_new("authorization", "Bearer k")
            + b"\x40" + bytes([4]) + b"x-in" + bytes([1]) + b"y" + b"\xbe")),
        "head": start + frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block("HEAD", "/health")),
        "too_large_length": start + frame(HEADERS, END_HEADERS, 1, request_block(
            "POST", "/v1/chat/completions", CONTENT_TYPE_JSON + content_length("99999999")))
        + frame(DATA, END_STREAM, 1, b"{}"),
    }
    for name, data in seeds.items():
        write("http2_server", name, b"\x00" + data)
    write("http2_server", "several_bytewise", b"\x01" + seeds["several"])


# --- event streams ---------------------------------------------------------------------------

def sse_seeds():
    usage = b'data: {"id":"c","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}}\n\n'
    seeds = {
        "openai": b'data: {"choices":[{"delta":{"content":"hi"}}]}\n\n' + usage + b"data: [DONE]\n\n",
        "crlf": usage.replace(b"\n", b"\r\n") + b": comment\r\nevent: x\r\nid: 1\r\n\r\n",
        "spaces": b'data:{"usage":{"prompt_tokens":1,"completion_tokens":0}}\n'
        b'data:  {"usage":{"prompt_tokens":0,"completion_tokens":2}}\n',
        "not_counted": b'data: {"usage":{"prompt_tokens":12.0,"completion_tokens":1}}\n'
        b'data: {"usage":{"prompt_tokens":-1,"completion_tokens":1}}\n'
        b'data: {"usage":{"prompt_tokens":7}}\n'
        b'data: {"usage":{"prompt_tokens":0,"completion_tokens":0}}\n'
        b'data: {"usage":null}\n'
        b'data: {"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1e2}}\n'
        b'data: {"usage":{"prompt_tokens":1,"completion_tokens":1},"usage":{}}\n',
        "unfinished": usage + b'data: {"usage":{"prompt_tokens":5,"completion_tokens":5}}',
    }
    for name, data in seeds.items():
        write("sse_line_scanner", name, data)


# --- secret redaction -------------------------------------------------------------------------

def secret_seeds():
    """Each credential format, generated from its alphabet and length, in the places a prompt
    holds them, with near-misses, placeholders and overlaps between rules."""
    rng = random.Random(15)
    alnum = string.ascii_letters + string.digits

    def pick(alphabet, n):
        return "".join(rng.choice(alphabet) for _ in range(n))

    b64 = alnum + "+/"
    tokens = {
        "aws_key_id": "AKIA" + pick(string.ascii_uppercase + "234567", 16),
        "google": "AIza" + pick(alnum + "_-", 35),
        "github": "ghp_" + pick(alnum, 36),
        "github_fine": "github_pat_" + pick(alnum, 22) + "_" + pick(alnum, 59),
        "gitlab": "glpat-" + pick(alnum + "_-", 20),
        "slack_bot": "xoxb-" + pick(string.digits, 12) + "-" + pick(string.digits, 13) + "-"
        + pick(alnum, 24),
        "slack_user": "xoxp-" + pick(string.digits, 12) + "-" + pick(string.digits, 12) + "-"
        + pick(string.digits, 13) + "-" + pick("0123456789abcdef", 32),
        "slack_hook": "https://hooks.slack.com/services/T" + pick(string.ascii_uppercase, 9)
        + "/B" + pick(string.ascii_uppercase, 10) + "/" + pick(alnum, 24),
        "stripe": "sk_live_" + pick(alnum, 30),
        "openai": "sk-proj-" + pick(alnum + "_-", 60),
        "anthropic": "sk-ant-api03-" + pick(alnum + "_-", 93) + "AA",
        "huggingface": "hf_" + pick(string.ascii_letters, 34),
        "npm": "npm_" + pick(alnum, 36),
        "pypi": "pypi-AgEIcHlwaS5vcmc" + pick(alnum + "_-", 60),
        "jwt": "eyJhbGciOiJIUzI1NiJ9.eyJ" + pick(alnum, 20) + "." + pick(alnum + "_-", 43),
        "acme": "acme_" + pick("0123456789abcdef", 32),
    }
    secret = pick(b64, 40)
    pem = ("-----BEGIN RSA PRIVATE KEY-----\n" + "\n".join(pick(b64, 64) for _ in range(3))
           + "\n-----END RSA PRIVATE KEY-----\n")
    seeds = {name: token for name, token in tokens.items()}
    seeds.update({
        "yaml": "db:\n  password: %s\n  api_key: \"%s\"\n" % (pick(alnum, 12), pick(alnum, 24)),
        "env": "export AWS_SECRET_ACCESS_KEY=%s\nGITHUB_TOKEN=%s\n" % (secret, tokens["github"]),
        "csv": "user,key,secret\nci,%s,%s\n" % (tokens["aws_key_id"], secret),
        "json": '{"token": "%s", "url": "postgres://app:%s@db:5432/x"}' % (pick(alnum, 20),
                                                                         pick(alnum, 14)),
        "pem": pem,
        "pem_in_json": pem.replace("\n", "\\n"),
        "placeholders": "password = changeme\napi_key: <your-key>\ntoken: ${TOKEN}\n"
        "secret: xxxxxxxxxxxxxxxx\nhttps://user:****@host\n",
        "allowed": "AKIAIOSFODNN7EXAMPLE sk_live_0000" + pick(alnum, 20),
        "overlap": "password=example-%s%s\ntoken: %s" % (tokens["github"], tokens["npm"],
                                                      tokens["stripe"]),
        "repeated": "%s and %s and %s" % (tokens["github"], tokens["npm"], tokens["github"]),
        "redacted": "token: [REDACTED:generic-token:1] [REDACTED:github-classic-token:12]",
        "near_misses": "AKIA0189" + pick(string.ascii_uppercase, 12) + " ghp_" + pick(alnum, 35)
        + " sk_test_" + pick(alnum, 24),
    })
    for name, text in seeds.items():
        write("secret_redaction", name, text.encode())
    write("secret_redaction", "invalid_utf8", b"\xff\xfe" + tokens["github"].encode()
          + b"\xc3\x28 password=\xed\xa0\x80" + pick(alnum, 12).encode())


if __name__ == "__main__":
    http1_seeds()
    http2_seeds()
    sse_seeds()
    secret_seeds()
