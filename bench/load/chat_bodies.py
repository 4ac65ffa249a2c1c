#!/usr/bin/env python3
"""Writes the request bodies and the static upstream's answers of the chat-flow load runs.

Usage: chat_bodies.py DIR

Request bodies (each posted unchanged to the gateway and to nginx):
  small.json   ~1 KB non-streaming request, model "bench-json"
  large.json   ~500 KB non-streaming request (a long conversation with source files)
  stream.json  ~1 KB streaming request, model "bench-sse"
  paced.json   ~1 KB streaming request, model "bench-paced"
  slow.json    ~1 KB streaming request, model "bench-slow"
  small_tls.json, stream_tls.json  small.json and stream.json for the upstream over HTTPS,
               models "bench-json-tls" and "bench-sse-tls"
Static upstream: static_locations.conf, nginx locations answering
  /json/v1/chat/completions  a fixed chat completion (JSON)
  /sse/v1/chat/completions   a fixed 20-event stream: 18 content chunks, a usage chunk, [DONE]
with the headers a remote provider sends (x-request-id, x-ratelimit-*).

The newest user message of every request avoids the keywords that classify a request as fit
for the local model, so the gateway routes each one to the remote upstream named by its model.
"""
import json
import os
import sys

# Keywords that would send a request to the local model (the shell and meta groups); a
# generated text containing one would take another route than the one measured.
LOCAL_KEYWORDS = [
    "list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many",
    "search for", "look for", "run ", "execute ", "build", "compile", "test",
    "who are you", "what are you", "about you", "your name", "your capabilities", "limitations",
]

SYSTEM = ("You are a careful senior engineer working inside a code editor. Answer with short, "
          "correct code and explain each change in one sentence.")

QUESTION = (
    "Please refactor the following Python function so that the configuration is parsed once "
    "and reused across requests. Keep the public interface unchanged and keep the error "
    "messages exactly as they are.\n\n```python\n"
    "def handle(request, path):\n"
    "    config = load_config(path)\n"
    "    if request.model not in config.models:\n"
    "        raise ValueError(f\"unknown model {request.model}\")\n"
    "    upstream = config.models[request.model]\n"
    "    headers = {\"content-type\": \"application/json\"}\n"
    "    if upstream.key:\n"
    "        headers[\"authorization\"] = \"Bearer \" + upstream.key\n"
    "    answer = post(upstream.url + \"/chat/completions\", request.body, headers)\n"
    "    return answer.status, answer.body\n"
    "```\n")

COMPLETION_TEXT = (
    "Parse the configuration once at start-up and pass it in:\n\n```python\n"
    "CONFIG = load_config(PATH)\n\ndef handle(request, config=CONFIG):\n"
    "    upstream = config.models.get(request.model)\n    ...\n```\n"
    "The function keeps its interface and its messages; only the parsing moved.")


def check_route(text):
    lower = text.lower()
    for keyword in LOCAL_KEYWORDS:
        if keyword in lower:
            raise SystemExit(f"generated text contains the local-route keyword {keyword!r}")


def request(model, messages, stream):
    body = {"model": model, "messages": messages, "temperature": 0.2, "max_tokens": 1024}
    if stream:
        body["stream"] = True
    return json.dumps(body, separators=(",", ":"))


def small(model, stream):
    return request(model, [{"role": "system", "content": SYSTEM},
                           {"role": "user", "content": QUESTION}], stream)


def source_file(index, target_bytes):
    """A made-up Python module of about target_bytes."""
    lines = [f"# module_{index}.py: request handling, part {index}", "import json", ""]
    n = 0
    while sum(len(line) + 1 for line in lines) < target_bytes:
        lines.append(f"def step_{index}_{n}(value, factor={n % 7 + 1}):")
        lines.append(f"    \"\"\"Scales the value of stage {n} and keeps it within range.\"\"\"")
        lines.append(f"    scaled = value * factor + {n}")
        lines.append(f"    return min(max(scaled, -{n + 100}), {n + 100})")
        lines.append("")
        n += 1
    return "\n".join(lines)


def large(model):
    messages = [{"role": "system", "content": SYSTEM}]
    index = 0
    while len(request(model, messages, False)) < 500_000:
        text = source_file(index, 12_000)
        messages.append({"role": "user",
                         "content": f"Here is module_{index}.py:\n```python\n{text}\n```"})
        messages.append({"role": "assistant",
                         "content": f"Noted module_{index}.py; its functions clamp scaled values."})
        index += 1
    messages.append({"role": "user", "content": QUESTION})
    return request(model, messages, False)


def completion_json():
    return json.dumps({
        "id": "chatcmpl-bench", "object": "chat.completion", "created": 1700000000,
        "model": "bench-json",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": COMPLETION_TEXT},
                     "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 250, "completion_tokens": 120, "total_tokens": 370},
    }, separators=(",", ":"))


def event_stream():
    words = ["Parse ", "the ", "configuration ", "once ", "at ", "start-up ", "and ", "pass ",
             "it ", "in; ", "the ", "function ", "keeps ", "its ", "interface ", "and ",
             "messages", "."]
    events = []
    for word in words:
        chunk = {"id": "chatcmpl-bench", "object": "chat.completion.chunk",
                 "created": 1700000000, "model": "bench-sse",
                 "choices": [{"index": 0, "delta": {"content": word}, "finish_reason": None}]}
        events.append("data: " + json.dumps(chunk, separators=(",", ":")) + "\n\n")
    usage = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000,
             "model": "bench-sse", "choices": [],
             "usage": {"prompt_tokens": 250, "completion_tokens": 18, "total_tokens": 268}}
    events.append("data: " + json.dumps(usage, separators=(",", ":")) + "\n\n")
    events.append("data: [DONE]\n\n")
    assert len(events) == 20
    return "".join(events)


def nginx_string(text):
    """A single-quoted nginx string: nginx reads \\\\ in it as a backslash and \\n as a line
    feed, and would expand a "$"."""
    if "$" in text:
        raise SystemExit("answer text must not contain $")
    escaped = text.replace("\\", "\\\\").replace("'", "\\'").replace("\n", "\\n")
    return "'" + escaped + "'"


def main():
    out = sys.argv[1]
    check_route(QUESTION)
    files = {
        "small.json": small("bench-json", False),
        "large.json": large("bench-json"),
        "stream.json": small("bench-sse", True),
        "paced.json": small("bench-paced", True),
        "slow.json": small("bench-slow", True),
        "small_tls.json": small("bench-json-tls", False),
        "stream_tls.json": small("bench-sse-tls", True),
    }
    for name, body in files.items():
        json.loads(body)
        with open(os.path.join(out, name), "w") as f:
            f.write(body)
    provider_headers = (
        "    add_header x-request-id req_bench;\n"
        "    add_header x-ratelimit-remaining-requests 9999;\n"
        "    add_header x-ratelimit-remaining-tokens 1999000;\n")
    with open(os.path.join(out, "static_locations.conf"), "w") as f:
        f.write("location = /json/v1/chat/completions {\n"
                "    default_type application/json;\n" + provider_headers +
                f"    return 200 {nginx_string(completion_json())};\n}}\n")
        f.write("location = /sse/v1/chat/completions {\n"
                "    default_type text/event-stream;\n" + provider_headers +
                f"    return 200 {nginx_string(event_stream())};\n}}\n")


if __name__ == "__main__":
    main()
