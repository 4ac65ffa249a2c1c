#include "boundary/secret_rules.hpp"

namespace tollgard::boundary {

namespace {

// Patterns match bytes (no UTF-8 mode) and carry no word-boundary assertions: a match
// depends on its own bytes only, so replacing a neighbouring secret can never make a new
// match appear. Classes of key and value characters stop at quotes, brackets and
// backslashes, which is where a redaction placeholder starts.
//
// The samples are generated from each format's alphabet and length; none is a real key.
constexpr SecretRule kRules[] = {
    // Cloud providers.
    {"aws-access-key-id", RuleKind::token, R"((?:AKIA|ASIA)[A-Z2-7]{16})",
     "AWS access key id: AKIA (long-term) or ASIA (temporary), 16 base32 characters",
     "AKIAGWXOPSSGUU443ITR", ""},
    {"aws-secret-access-key", RuleKind::keyed_token,
     R"((?:(?i:aws_?secret_?(?:access_?)?key)(?:\\?["'])?[ \t]{0,4}(?::=|=>|[:=])[ \t]{0,4}(?:\\?["'])?)"
     R"(|(?:AKIA|ASIA)[A-Z2-7]{16}[\s,;:|"'=]{1,16})[A-Za-z0-9/+]{40})",
     "AWS secret access key: 40 base64 characters assigned to aws_secret_access_key or "
     "following its key id",
     "aws_secret_access_key = gtTa/CZ5SbZCEMSNJvRwt1/Phg6BGIBZNQrEG3Y0",
     "gtTa/CZ5SbZCEMSNJvRwt1/Phg6BGIBZNQrEG3Y0"},
    {"google-api-key", RuleKind::token, R"(AIza[0-9A-Za-z_-]{35})",
     "Google API key: AIza and 35 URL-safe base64 characters",
     "AIzag7dkhAtlI8vakgj7OBVG_Kd5RgKOL1al_GS", ""},
    {"azure-storage-connection-string", RuleKind::keyed_token,
     R"((?i:AccountKey)=[A-Za-z0-9+/]{86}==)",
     "Azure storage account key (AccountKey= in a connection string): 88 base64 characters",
     "DefaultEndpointsProtocol=https;AccountName=devstore;AccountKey=aJ/"
     "+wORFldVsFZ/mDyEH6h4esDI+sPKz2ZkahgcrcKMqqFj2BbP7c64191OvC7t9wCQK5VX/3u9O6duwD5yl56==;"
     "EndpointSuffix=core.windows.net",
     "aJ/+wORFldVsFZ/mDyEH6h4esDI+sPKz2ZkahgcrcKMqqFj2BbP7c64191OvC7t9wCQK5VX/3u9O6duwD5yl56=="},

    // Version control.
    {"github-classic-token", RuleKind::token, R"(gh[pousr]_[A-Za-z0-9]{36})",
     "GitHub classic token (personal, OAuth, user-to-server, server-to-server, refresh)",
     "ghp_MUjKKi99iItsIW25ySnib2yQAIdoy8s68RJf", ""},
    {"github-fine-grained-token", RuleKind::token, R"(github_pat_[A-Za-z0-9]{22}_[A-Za-z0-9]{59})",
     "GitHub fine-grained personal access token",
     "github_pat_TmOd3Holj2S05Qe0aJu7zu_"
     "soanmrkhA2po3xLv9CQ0GIKE8j77b8fnbtG3qCkzJyTfV9ffGwAyDNvMzXV",
     ""},
    {"gitlab-token", RuleKind::token, R"(glpat-[A-Za-z0-9_-]{20,})",
     "GitLab personal, project or group access token", "glpat-fDy0bXFlDi5B_Ti7vPxr", ""},

    // Chat platforms.
    {"slack-bot-token", RuleKind::token, R"(xoxb-[0-9]{10,13}-[0-9]{10,13}-[A-Za-z0-9]{24})",
     "Slack bot token", "xoxb-414691904395-9185182413848-uB1fkaN5vjGshA6Z3pSdrTmf", ""},
    {"slack-user-token", RuleKind::token,
     R"(xoxp-[0-9]{10,13}-[0-9]{10,13}-[0-9]{10,13}-[0-9a-f]{32})", "Slack user token",
     "xoxp-276316954195-194166301639-3775432502288-ab2f4087b49442b9ce0c201466057bd2", ""},
    {"slack-app-token", RuleKind::token, R"(xapp-[0-9]-[A-Z0-9]{9,11}-[0-9]{10,13}-[0-9a-f]{64})",
     "Slack app-level token",
     "xapp-1-4C3MHANFKEI-6707918133294-"
     "c8b0c18d88cee0ab730a781a2d41c6f1ccdefc23de4b9669a405a4b3eca4375c",
     ""},
    {"slack-webhook-url", RuleKind::token,
     R"(https://hooks\.slack\.com/services/T[A-Z0-9]{8,12}/B[A-Z0-9]{8,12}/[A-Za-z0-9]{24})",
     "Slack incoming webhook URL",
     "https://hooks.slack.com/services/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", ""},

    // Payments.
    {"stripe-live-secret-key", RuleKind::token, R"(sk_live_[A-Za-z0-9]{24,})",
     "Stripe live secret key", "sk_live_OhNHfmGquGfzcvodGKXAiqsD65LNFHKz", ""},
    {"stripe-restricted-key", RuleKind::token, R"(rk_live_[A-Za-z0-9]{24,})",
     "Stripe live restricted key", "rk_live_a7locppGDEb9UoeAy5CQOh9Zdy1ZvjNW", ""},

    // Model providers.
    {"openai-project-key", RuleKind::token, R"(sk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{40,})",
     "OpenAI-style project, service-account or admin key",
     "sk-proj-dO1sbuJWtlhP5mQatprBsAt79YlD8RtIqVDxtaSv7r1XWsVVP9TJaI7yFWZaL-Ai_"
     "r61mCcQaOT3BlbkFJJI7PTHjWodnO5M7tmZhLIXNDG4zNUaIsbWHPI-EjAsALF-dXH6SVitdBS7FxI8vhT04KogQ-"
     "cD",
     ""},
    {"openai-user-key", RuleKind::token, R"(sk-[A-Za-z0-9]{20}T3BlbkFJ[A-Za-z0-9]{20})",
     "OpenAI-style user key (sk-, 48 characters around the T3BlbkFJ marker)",
     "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", ""},
    {"anthropic-api-key", RuleKind::token, R"(sk-ant-(?:api|admin)[0-9]{2}-[A-Za-z0-9_-]{80,})",
     "Anthropic-style API or admin key",
     "sk-ant-api03-ZbM9jprh3xf_NZ6mjQLPtPA6yBNmN-VkFld4Vne2GB9H4X_PmZVqfz9rJ8R1yy675dI194vK-"
     "Dvb7hL_a_uG2Fe51Dy6JAA",
     ""},
    {"huggingface-token", RuleKind::token, R"(hf_[A-Za-z]{34})",
     "Hugging Face access token: hf_ and 34 letters", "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", ""},

    // Package registries.
    {"npm-token", RuleKind::token, R"(npm_[A-Za-z0-9]{36})", "npm access token",
     "npm_rsvrqACAx3paOjyjsvuog8Sov3kuJy9pOhP8", ""},
    {"pypi-token", RuleKind::token,
     R"(pypi-(?:AgEIcHlwaS5vcmc|AgENdGVzdC5weXBpLm9yZw)[A-Za-z0-9_-]{50,})",
     "PyPI or TestPyPI upload token (a macaroon for pypi.org or test.pypi.org)",
     "pypi-AgEIcHlwaS5vcmc_-Ze5VTb_2nqeqOGJojB6urhcadriJdLqHok46nN_3rZ6kk1sHOdQNQS9PMT", ""},

    // Private keys: the armour line, optional headers (encrypted PEM, PGP), at least one
    // base64 line, and the end line when present; a block cut short is still found. Lines
    // break with real line feeds or with the `\n` of a string literal (a key inside JSON),
    // and may be indented (a YAML block).
    {"private-key-block", RuleKind::token,
     R"(-----BEGIN (?:(?:(?:RSA|EC|DSA|OPENSSH|ENCRYPTED) )?PRIVATE KEY|PGP PRIVATE KEY BLOCK)-----)"
     R"((?:[ \t]*(?:\r?\n|\\r\\n|\\n)[ \t]*[A-Za-z][A-Za-z0-9-]*: ?[^\r\n\\]*)*)"
     R"((?:[ \t]*(?:\r?\n|\\r\\n|\\n))+[ \t]*[A-Za-z0-9+/=]{16,})"
     R"((?:(?:[ \t]*(?:\r?\n|\\r\\n|\\n))+[ \t]*[A-Za-z0-9+/=]+)*)"
     R"((?:(?:[ \t]*(?:\r?\n|\\r\\n|\\n))+[ \t]*-----END [A-Z ]*PRIVATE KEY(?: BLOCK)?-----)?)",
     "PEM or PGP private key block (RSA, EC, DSA, OpenSSH, PKCS#8, encrypted PKCS#8, PGP)",
     "-----BEGIN RSA PRIVATE KEY-----\n"
     "Nx34SNykTBM2KVKUBhEdyc8I5iXwd1YfhKUVGmPd7kfoTyvGxnsMTlW+/neUrslb\n"
     "K/mk9YoB2D1LGRlAwOCk/MT6SkUY7XG1+ESSYeyFcZYthVZFE+2FLZIKgGSpQKnh\n"
     "9Z6w1cRQ3Cx125/9PkU7KN/EyPyf7gw/frbA64A+cWXsi+Y4N9+qwhIOhiGhcOlk\n"
     "H1rnrPzRZPDUfWpXppTOo+fTn/vbhjvgIO+f4FRHGJ+7RLPnl5t4gPoywi799LSR\n"
     "-----END RSA PRIVATE KEY-----",
     ""},

    // Tokens: a JSON Web Token's three base64url parts, header and payload JSON objects.
    {"json-web-token", RuleKind::token,
     R"(eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{16,})", "JSON Web Token",
     "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJO8V6dEWZBeoLNyKKf-3oLZi50lMQx_Qh5261ilTo.Ty_"
     "hoXVeVdDd-eZdskoMsj5XNxNlaWI3eUTZrTzGwOd",
     ""},

    // Passwords inside URLs: scheme, user (may be empty), password, and the host's first
    // character. Userinfo holds no `/?#@[]` (RFC 3986), so the password ends at the `@`.
    {"url-password", RuleKind::url_password,
     R"([A-Za-z][A-Za-z0-9+.-]*://[^\s:/?#@"'`<>\[\]\\]*:[^\s/?#@"'`<>\[\]\\]+@[A-Za-z0-9])",
     "Password embedded in a URL or connection string (scheme://user:password@host)",
     "postgres://app:11xdMx6t4kawjOuT@db.internal:5432/orders", "11xdMx6t4kawjOuT"},

    // Generic assignments, in code, YAML, JSON, env files and shell exports: `key = value`,
    // `key: value`, `"key": "value"`, `key := value`, `key => value`. The scanner appends the
    // separator and the value to the key pattern.
    {"generic-password", RuleKind::assignment, R"((?i)(?:password|passwd|passphrase|pwd))",
     "A password assigned in code or configuration", "DB_PASSWORD=t_R@!x!9EH%Y%k~mfWfJ",
     "t_R@!x!9EH%Y%k~mfWfJ", AssignedValue::chosen},
    {"generic-secret", RuleKind::assignment, R"((?i)secret(?:[_-]?key)?)",
     "A secret or secret key assigned in code or configuration",
     R"(SECRET_KEY: "Dc+ZsUanWfIqvSQsNjifCkne")", "Dc+ZsUanWfIqvSQsNjifCkne",
     AssignedValue::generated},
    {"generic-api-key", RuleKind::assignment, R"((?i)api[_-]?key)",
     "An API key assigned in code or configuration",
     R"({"api_key": "swA0ne2OjF8TbABSMtUDzsY57AJRLjbM"})", "swA0ne2OjF8TbABSMtUDzsY57AJRLjbM",
     AssignedValue::generated},
    {"generic-token", RuleKind::assignment, R"((?i)token)",
     "A token assigned in code or configuration",
     "export AUTH_TOKEN=3f97bf82c6bba1e71bf9601b1f2624fe58efff00",
     "3f97bf82c6bba1e71bf9601b1f2624fe58efff00", AssignedValue::generated},
};

}  // namespace

std::span<const SecretRule> builtin_rules() { return kRules; }

}  // namespace tollgard::boundary
