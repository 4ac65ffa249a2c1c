#!/usr/bin/env python3
"""Detection quality of the secret scanner.

Two figures, each from a run of tollgard_scan (bench/boundary/scan_files.cpp):

- recall: for every format rule, --per-rule (default 1,000) credentials generated from the
  format's alphabet and length, each embedded in a realistic prompt (code, YAML, shell
  history, JSON, an env file, prose); a credential counts as found when a finding of its rule
  covers exactly its bytes. The assignment and URL rules are measured the same way, for
  information, with random values that hold a digit (a value of letters alone is taken for a
  word or a name).
- false findings per MiB: the scanner over real text of this machine that holds no live
  secret (by default /usr/include, /usr/share/doc and /usr/lib/python3, binary files left
  out); every finding there is a false one. They are listed by rule, with examples, for
  triage.

Usage: bench/boundary/quality.py [--scanner build/release/tollgard_scan] [--per-rule N]
                                 [--corpus DIR ...] [--examples N] [--json FILE]
Build the scanner first: cmake --build build/release --target tollgard_scan
"""
import argparse
import base64
import collections
import json
import os
import random
import string
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ALNUM = string.ascii_letters + string.digits
B64 = ALNUM + "+/"
B64URL = ALNUM + "_-"
HEX = "0123456789abcdef"
SEPARATOR = "\n\n#### next prompt ####\n\n"


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)

    def pick(self, alphabet, n):
        return "".join(self.rng.choice(alphabet) for _ in range(n))

    def between(self, low, high):
        return self.rng.randint(low, high)

    def choice(self, items):
        return self.rng.choice(items)

    def b64url_json(self, obj):
        return base64.urlsafe_b64encode(json.dumps(obj).encode()).decode().rstrip("=")


# --- generated credentials --------------------------------------------------------------------
# Each returns (text to embed, secret inside it). Most credentials are the secret themselves;
# keyed ones carry their key.

def token(g, rule):
    t = {
        "aws-access-key-id": lambda: g.choice(["AKIA", "ASIA"])
        + g.pick(string.ascii_uppercase + "234567", 16),
        "google-api-key": lambda: "AIza" + g.pick(B64URL, 35),
        "github-classic-token": lambda: "gh" + g.choice("pousr") + "_" + g.pick(ALNUM, 36),
        "github-fine-grained-token": lambda: "github_pat_" + g.pick(ALNUM, 22) + "_"
        + g.pick(ALNUM, 59),
        "gitlab-token": lambda: "glpat-" + g.pick(B64URL, 20),
        "slack-bot-token": lambda: "xoxb-" + g.pick(string.digits, g.between(10, 13)) + "-"
        + g.pick(string.digits, g.between(10, 13)) + "-" + g.pick(ALNUM, 24),
        "slack-user-token": lambda: "xoxp-" + "-".join(
            g.pick(string.digits, g.between(10, 13)) for _ in range(3)) + "-" + g.pick(HEX, 32),
        "slack-app-token": lambda: "xapp-" + g.pick(string.digits, 1) + "-"
        + g.pick(string.ascii_uppercase + string.digits, g.between(9, 11)) + "-"
        + g.pick(string.digits, 13) + "-" + g.pick(HEX, 64),
        "slack-webhook-url": lambda: "https://hooks.slack.com/services/T"
        + g.pick(string.ascii_uppercase + string.digits, g.between(8, 10)) + "/B"
        + g.pick(string.ascii_uppercase + string.digits, g.between(8, 10)) + "/"
        + g.pick(ALNUM, 24),
        "stripe-live-secret-key": lambda: "sk_live_" + g.pick(ALNUM, g.between(24, 99)),
        "stripe-restricted-key": lambda: "rk_live_" + g.pick(ALNUM, g.between(24, 99)),
        "openai-project-key": lambda: "sk-" + g.choice(["proj", "svcacct", "admin"]) + "-"
        + g.pick(B64URL, 74) + "T3BlbkFJ" + g.pick(B64URL, 74),
        "openai-user-key": lambda: "sk-" + g.pick(ALNUM, 20) + "T3BlbkFJ" + g.pick(ALNUM, 20),
        "anthropic-api-key": lambda: "sk-ant-" + g.choice(["api03", "admin01"]) + "-"
        + g.pick(B64URL, 93) + "AA",
        "huggingface-token": lambda: "hf_" + g.pick(string.ascii_letters, 34),
        "npm-token": lambda: "npm_" + g.pick(ALNUM, 36),
        "pypi-token": lambda: "pypi-" + g.choice(["AgEIcHlwaS5vcmc", "AgENdGVzdC5weXBpLm9yZw"])
        + g.pick(B64URL, g.between(50, 180)),
        "json-web-token": lambda: g.b64url_json({"alg": g.choice(["HS256", "RS256", "ES256"]),
                                                 "typ": "JWT"}) + "."
        + g.b64url_json({"sub": g.pick(ALNUM, 12), "iat": g.between(1500000000, 1800000000),
                         "scope": g.choice(["read", "read write", "admin"])}) + "."
        + g.pick(B64URL, g.choice([43, 86, 342])),
    }[rule]()
    return t, t


def private_key(g):
    kind = g.choice(["RSA PRIVATE KEY", "EC PRIVATE KEY", "OPENSSH PRIVATE KEY", "PRIVATE KEY",
                     "ENCRYPTED PRIVATE KEY", "DSA PRIVATE KEY", "PGP PRIVATE KEY BLOCK"])
    width = 70 if kind.startswith("OPENSSH") else 64
    body = [g.pick(B64, width) for _ in range(g.between(3, 25))]
    body.append(g.pick(B64, g.between(4, width - 2)) + g.choice(["", "=", "=="]))
    head = []
    if kind == "PGP PRIVATE KEY BLOCK":
        head = ["Version: GnuPG v2", ""]
        body.append("=" + g.pick(B64, 4))
    elif kind == "RSA PRIVATE KEY" and g.between(0, 3) == 0:
        head = ["Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-128-CBC," + g.pick("0123456789ABCDEF", 32),
                ""]
    lines = ["-----BEGIN %s-----" % kind] + head + body + ["-----END %s-----" % kind]
    return lines


def keyed(g, rule):
    if rule == "aws-secret-access-key":
        secret = g.pick(B64, 40)
        key_id = "AKIA" + g.pick(string.ascii_uppercase + "234567", 16)
        text = g.choice([
            "aws_secret_access_key = %s",
            "AWS_SECRET_ACCESS_KEY=%s",
            '"aws_secret_access_key": "%s"',
            "aws_secret_access_key: %s",
            "export AWS_SECRET_ACCESS_KEY='%s'",
            key_id + ",%s",
            key_id + " %s",
            key_id + ":%s",
        ]) % secret
        return text, secret
    if rule == "azure-storage-connection-string":
        secret = g.pick(B64, 86) + "=="
        return ("DefaultEndpointsProtocol=https;AccountName=%s;AccountKey=%s;"
                "EndpointSuffix=core.windows.net" % (g.pick(string.ascii_lowercase, 10), secret),
                secret)
    if rule == "url-password":
        secret = g.pick(ALNUM + "!$*-_.~", g.between(10, 24))
        scheme = g.choice(["postgres", "postgresql", "mysql", "mongodb+srv", "redis", "amqp",
                           "https", "ftp"])
        user = g.choice(["app", "deploy", "svc_" + g.pick(string.ascii_lowercase, 5), ""])
        host = g.choice(["db.internal", "10.0.4.17", "cluster0.mongodb.net", "cache:6379"])
        return "%s://%s:%s@%s/%s" % (scheme, user, secret, host, g.pick(string.ascii_lowercase, 6)), \
            secret
    key, length = {
        "generic-password": (g.choice(["password", "DB_PASSWORD", "passwd", "db_pwd",
                                       "MYSQL_ROOT_PASSWORD", "passphrase"]), g.between(10, 20)),
        "generic-secret": (g.choice(["SECRET_KEY", "client_secret", "secret", "APP_SECRET",
                                     "jwt_secret"]), g.between(24, 64)),
        "generic-api-key": (g.choice(["api_key", "API_KEY", "apiKey", "x-api-key",
                                      "SENDGRID_API_KEY"]), g.between(24, 48)),
        "generic-token": (g.choice(["token", "AUTH_TOKEN", "access_token", "refresh_token",
                                    "SLACK_TOKEN"]), g.between(24, 48)),
    }[rule]
    secret = g.pick(ALNUM + "-_", length)
    while not any(c.isdigit() for c in secret):
        secret = g.pick(ALNUM + "-_", length)
    text = g.choice(["%s = \"%s\"", "%s: %s", "\"%s\": \"%s\"", "export %s=%s", "%s=%s",
                     "%s := \"%s\"", "'%s' => '%s'"]) % (key, secret)
    return text, secret


# --- prompts around them ----------------------------------------------------------------------

def prompt(g, text, multiline=False):
    """`text` placed in a realistic prompt; returns (prompt, offset of text)."""
    if multiline:
        lines = text
        style = g.choice(["raw", "json", "yaml"])
        if style == "json":
            inner = "\\n".join(lines) + "\\n"
            before = '{"type": "service_account", "project_id": "demo", "private_key": "'
            return before + inner + '", "client_email": "svc@demo.iam"}', before, "\\n".join(lines)
        if style == "yaml":
            before = "tls:\n  key: |\n    "
            return before + "\n    ".join(lines) + "\n  enabled: true\n", before, \
                "\n    ".join(lines)
        before = g.choice(["Here is the key from ~/.ssh/id_deploy, the server rejects it:\n\n",
                           "$ cat key.pem\n"])
        return before + "\n".join(lines) + "\n\nWhat is wrong?", before, "\n".join(lines)
    templates = [
        ("code", "import os\n\nclient = Client(\n    endpoint=\"https://api.internal\",\n"
                 "    credential=\"{}\",\n)\nprint(client.list())\n"),
        ("code", "const cfg = {{\n  retries: 3,\n  auth: '{}',\n}};\nmodule.exports = cfg;\n"),
        ("yaml", "services:\n  worker:\n    image: app:2.1\n    environment:\n      CREDENTIAL: {}\n"
                 "      LOG_LEVEL: debug\n"),
        ("shell", "$ cd ~/work/app\n$ ./deploy.sh --credential {} --region eu-west-1\n"
                  "Error: permission denied\n$ ls -la\n"),
        ("json", "{{\"name\": \"deploy\", \"credential\": \"{}\", \"retries\": 3}}"),
        ("env", "# local settings\nDEBUG=1\nCREDENTIAL={}\nPORT=8080\n"),
        ("prose", "I pasted {} into the settings page and it still says unauthorized. Why?"),
    ]
    if text.count("\n") == 0 and (" " in text or "=" in text or ":" in text):
        # A credential with its own key is a line of a file.
        templates = [
            ("code", "def connect():\n    {}\n    return open_session()\n"),
            ("config", "[default]\nregion = eu-west-1\n{}\noutput = json\n"),
            ("shell", "$ {}\n$ ./deploy.sh\nError: permission denied\n"),
            ("prose", "My settings file has this line:\n\n{}\n\nbut the login fails.\n"),
        ]
    name, template = g.choice(templates)
    before = template[:template.index("{}")].replace("{{", "{").replace("}}", "}")
    after = template[template.index("{}") + 2:].replace("{{", "{").replace("}}", "}")
    return before + text + after, before, text


FORMAT_RULES = [
    "aws-access-key-id", "aws-secret-access-key", "google-api-key",
    "azure-storage-connection-string", "github-classic-token", "github-fine-grained-token",
    "gitlab-token", "slack-bot-token", "slack-user-token", "slack-app-token",
    "slack-webhook-url", "stripe-live-secret-key", "stripe-restricted-key",
    "openai-project-key", "openai-user-key", "anthropic-api-key", "huggingface-token",
    "npm-token", "pypi-token", "private-key-block", "json-web-token",
]
CHECKED_RULES = ["url-password", "generic-password", "generic-secret", "generic-api-key",
                 "generic-token"]


def run_scanner(scanner, paths):
    with tempfile.NamedTemporaryFile("w", delete=False) as listing:
        listing.write("\n".join(paths))
    try:
        out = subprocess.run([scanner, "--list", listing.name], check=True,
                             stdout=subprocess.PIPE).stdout.decode()
    finally:
        os.unlink(listing.name)
    findings = []
    totals = None
    for line in out.splitlines():
        record = json.loads(line)
        if "files" in record:
            totals = record
        else:
            findings.append(record)
    return findings, totals


def recall(scanner, per_rule, seed):
    g = Generator(seed)
    expected = {}  # file -> list of (rule, start, end)
    with tempfile.TemporaryDirectory() as work:
        for rule in FORMAT_RULES + CHECKED_RULES:
            parts, spans, offset = [], [], 0
            for _ in range(per_rule):
                if rule == "private-key-block":
                    body, before, secret = prompt(g, private_key(g), multiline=True)
                    start = offset + len(before)
                    spans.append((rule, start, start + len(secret)))
                else:
                    if rule in ("aws-secret-access-key", "azure-storage-connection-string") \
                            or rule in CHECKED_RULES:
                        text, secret = keyed(g, rule)
                    else:
                        text, secret = token(g, rule)
                    body, before, placed = prompt(g, text)
                    start = offset + len(before) + placed.index(secret)
                    spans.append((rule, start, start + len(secret)))
                parts.append(body)
                offset += len(body) + len(SEPARATOR)
            path = os.path.join(work, rule + ".txt")
            with open(path, "w") as f:
                f.write(SEPARATOR.join(parts))
            expected[path] = spans
        findings, _ = run_scanner(scanner, list(expected))
    by_file = collections.defaultdict(set)
    for f in findings:
        by_file[f["file"]].add((f["rule"], f["start"], f["end"]))
    results = {}
    for path, spans in expected.items():
        rule = spans[0][0]
        exact = sum(1 for span in spans if span in by_file[path])
        results[rule] = (exact, len(spans))
    return results


def is_binary(path):
    try:
        with open(path, "rb") as f:
            return b"\0" in f.read(8192)
    except OSError:
        return True


def corpus_files(roots):
    paths = []
    for root in roots:
        for directory, _, names in os.walk(root):
            for name in names:
                path = os.path.join(directory, name)
                if os.path.islink(path) or not os.path.isfile(path) or is_binary(path):
                    continue
                paths.append(path)
    return sorted(paths)


def false_findings(scanner, roots, examples):
    paths = corpus_files(roots)
    findings, totals = run_scanner(scanner, paths)
    mib = totals["bytes"] / (1 << 20)
    by_rule = collections.defaultdict(list)
    for f in findings:
        by_rule[f["rule"]].append(f)
    return totals, mib, by_rule


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scanner", default=os.path.join(ROOT, "build/release/tollgard_scan"))
    parser.add_argument("--per-rule", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=15)
    parser.add_argument("--corpus", nargs="*",
                        default=["/usr/include", "/usr/share/doc", "/usr/lib/python3"])
    parser.add_argument("--examples", type=int, default=5)
    parser.add_argument("--json", help="write the figures to this file as well")
    args = parser.parse_args()
    if not os.access(args.scanner, os.X_OK):
        sys.exit("no scanner at %s: cmake --build build/release --target tollgard_scan"
                 % args.scanner)

    results = recall(args.scanner, args.per_rule, args.seed)
    print("Recall on generated credentials in prompts (%d per rule, exact span and rule)"
          % args.per_rule)
    worst = 1.0
    for rule in FORMAT_RULES + CHECKED_RULES:
        found, total = results[rule]
        kind = "format" if rule in FORMAT_RULES else "checked"
        if rule in FORMAT_RULES:
            worst = min(worst, found / total)
        print("  %-34s %-8s %5d / %5d  %6.2f %%" % (rule, kind, found, total,
                                                    100.0 * found / total))
    print("  lowest recall of a format rule: %.2f %%" % (100 * worst))

    totals, mib, by_rule = false_findings(args.scanner, args.corpus, args.examples)
    count = sum(len(v) for v in by_rule.values())
    print()
    print("False findings over %s: %d files, %.1f MiB, scanned in %.2f s" % (
        ", ".join(args.corpus), totals["files"], mib, totals["seconds"]))
    print("  %d findings, %.4f per MiB" % (count, count / mib))
    for rule, items in sorted(by_rule.items(), key=lambda kv: -len(kv[1])):
        print("  %-34s %5d" % (rule, len(items)))
        seen = set()
        for item in items:
            if item["secret"] in seen:
                continue
            seen.add(item["secret"])
            print("      %s\n        %s" % (item["file"], item["line"][:160]))
            if len(seen) >= args.examples:
                break
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"recall": {r: {"found": v[0], "total": v[1]} for r, v in results.items()},
                       "corpus_mib": mib, "false_findings": count,
                       "false_findings_per_mib": count / mib,
                       "by_rule": {r: len(v) for r, v in by_rule.items()}}, f, indent=1)


if __name__ == "__main__":
    main()
