// The built-in rule table, row by row: each sample is found where its secret is, alone and
// inside code, YAML, JSON and shell text; near-misses are not.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "boundary/secret_rules.hpp"
#include "boundary/secret_scanner.hpp"
#include "support/secret_scanner.hpp"

namespace tollgard::test {
namespace {

using boundary::Finding;
using boundary::SecretRule;
using boundary::SecretScanner;

std::string_view secret_of(const SecretRule& rule) {
  return rule.sample_secret.empty() ? rule.sample : rule.sample_secret;
}

std::string describe(const SecretScanner& scanner, std::string_view text,
                     const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) {
    out += std::string(scanner.rule_id(f.rule)) + " [" + std::to_string(f.start) + "," +
           std::to_string(f.end) + ") " + std::string(text.substr(f.start, f.end - f.start)) + "\n";
  }
  return out;
}

TEST(BoundaryRules, TableRowsAreWellFormed) {
  std::set<std::string_view> ids;
  for (const SecretRule& rule : boundary::builtin_rules()) {
    SCOPED_TRACE(rule.id);
    EXPECT_TRUE(ids.insert(rule.id).second) << "duplicate id";
    EXPECT_EQ(rule.id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-"),
              std::string_view::npos)
        << "ids are kebab-case";
    EXPECT_FALSE(rule.description.empty());
    EXPECT_NE(rule.sample.find(secret_of(rule)), std::string_view::npos);
  }
}

// Where each sample goes: alone, and as one line of a larger text of each kind. A sample
// with its own key (an assignment) is placed as a line; a bare token as a value.
struct Surrounding {
  std::string_view name;
  std::string_view before;
  std::string_view after;
};

TEST(BoundaryRules, EverySampleIsFoundWhereItsSecretIs) {
  const Surrounding surroundings[] = {
      {"alone", "", ""},
      {"code", "int main() {\n  const char* value = \"", "\";  // from the vault\n}\n"},
      {"yaml", "service:\n  image: app:1.4\n  value: ", "\n  replicas: 2\n"},
      {"json", "{\"name\": \"deploy\", \"value\": \"", "\", \"retries\": 3}"},
      {"shell", "$ cd ~/src/app\n$ deploy --value ", " --verbose\n$ ls -la\n"},
      {"prose", "Here is what I have in my notes:\n\n", "\n\nCan you tell me why it fails?"},
  };
  const auto& scanner = default_secret_scanner();
  for (const SecretRule& rule : boundary::builtin_rules()) {
    for (const Surrounding& around : surroundings) {
      // An assignment's sample holds its key and cannot sit inside a quoted value.
      const bool keyed = !rule.sample_secret.empty();
      if (keyed && (around.name == "code" || around.name == "json" || around.name == "shell")) {
        continue;
      }
      SCOPED_TRACE(std::string(rule.id) + " in " + std::string(around.name));
      const std::string text =
          std::string(around.before) + std::string(rule.sample) + std::string(around.after);
      const auto findings = scanner.scan(text);
      ASSERT_EQ(findings.size(), 1u) << describe(scanner, text, findings);
      const std::size_t start = around.before.size() + rule.sample.find(secret_of(rule));
      EXPECT_EQ(scanner.rule_id(findings[0].rule), rule.id);
      EXPECT_EQ(findings[0].start, start);
      EXPECT_EQ(findings[0].end, start + secret_of(rule).size());
    }
  }
}

// A format token assigned to a generic key is one finding, named after the format: both
// rules find the same bytes and the table's earlier row wins.
TEST(BoundaryRules, TokenUnderAGenericKeyIsNamedAfterItsFormat) {
  const auto& scanner = default_secret_scanner();
  for (const SecretRule& rule : boundary::builtin_rules()) {
    if (rule.kind != boundary::RuleKind::token || rule.id == "private-key-block") continue;
    for (const std::string_view key : {"token: ", "API_KEY=", "\"password\": \"", "secret = '"}) {
      SCOPED_TRACE(std::string(rule.id) + " after " + std::string(key));
      const std::string text = std::string(key) + std::string(rule.sample) + "\"\n";
      const auto findings = scanner.scan(text);
      ASSERT_EQ(findings.size(), 1u) << describe(scanner, text, findings);
      EXPECT_EQ(scanner.rule_id(findings[0].rule), rule.id);
      EXPECT_EQ(findings[0].start, key.size());
      EXPECT_EQ(findings[0].end, key.size() + rule.sample.size());
    }
  }
}

// Further shapes the rules must find, beyond the table's samples: the secret is the part
// between the markers ⟦ ⟧.
TEST(BoundaryRules, FindsOtherShapesOfTheSameCredentials) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"aws-access-key-id", "aws_access_key_id = ⟦ASIAY34FZKBOKMUTVV7A⟧\n"},
      {"aws-secret-access-key",
       "User,Key,Secret\nci,AKIAGWXOPSSGUU443ITR,⟦gtTa/CZ5SbZCEMSNJvRwt1/Phg6BGIBZNQrEG3Y0⟧\n"},
      {"aws-secret-access-key",
       "{\"AWS_SECRET_ACCESS_KEY\": \"⟦gtTa/CZ5SbZCEMSNJvRwt1/Phg6BGIBZNQrEG3Y0⟧\"}"},
      {"aws-secret-access-key", "export aws_secret_key=⟦gtTa/CZ5SbZCEMSNJvRwt1/Phg6BGIBZNQrEG3Y0⟧"},
      {"github-classic-token", "git clone https://⟦ghs_MUjKKi99iItsIW25ySnib2yQAIdoy8s68RJf⟧"},
      {"private-key-block",
       "{\"private_key\": \"⟦-----BEGIN PRIVATE KEY-----\\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\\n"
       "K/mk9YoB2D1LGRlAwOCk/MT6SkUY7XG1+ESSYeyFcZYthVZF\\n-----END PRIVATE KEY-----⟧\\n\"}"},
      {"private-key-block",
       "⟦-----BEGIN OPENSSH PRIVATE KEY-----\n"
       "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
       "QyNTUxOQAAACBb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9u==\n"
       "-----END OPENSSH PRIVATE KEY-----⟧\nthanks"},
      {"private-key-block",
       "⟦-----BEGIN EC PRIVATE KEY-----\r\nMHcCAQEEIBb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAE\r\n"
       "-----END EC PRIVATE KEY-----⟧\r\n"},
      {"private-key-block",
       "⟦-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBOBgkqhkiG9w0BBQ0wQTApBgkqhkiG\n"
       "-----END ENCRYPTED PRIVATE KEY-----⟧"},
      {"private-key-block",
       "⟦-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: GnuPG v2\n\n"
       "lQOYBF0Q4sABCADb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAE\n=Xk9q\n"
       "-----END PGP PRIVATE KEY BLOCK-----⟧"},
      {"private-key-block",
       "⟦-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
       "DEK-Info: AES-128-CBC,3F17F5316E2BAC89\n\nK/mk9YoB2D1LGRlAwOCk/MT6SkUY7XG1+ESSYeyF\n"
       "-----END RSA PRIVATE KEY-----⟧"},
      {"url-password", "DATABASE_URL=mysql://deploy:⟦Tr4in:W0rd!x⟧@10.0.0.7:3306/app"},
      {"url-password", "redis://:⟦Zx81mQkT0wVn⟧@cache:6379/0"},
      {"url-password", "amqp://svc:⟦~sPCaViarkAP3Kzdd$O⟧@mq.internal"},
      {"url-password", "mysql://svc:⟦*r.$Ey8XKtp6*2Uink5⟧@db.internal/app"},
      {"generic-password", "password = '⟦$2b$12$Xk29vQpLm3TzR8wYb4NcAe⟧'"},
      {"url-password", "jdbc:postgresql://admin:⟦Tr0ub4dor&3⟧@db.internal/prod"},
      {"generic-password", "    password: ⟦Kq8#vL2m!pZ7⟧\n"},
      {"generic-password", "db.connect(user=\"app\", passwd=\"⟦m9Xq2LpT7vKc⟧\")"},
      {"generic-password", "$conf['db_pwd'] = '⟦A7fK29xLmQ⟧';"},
      {"generic-password", "array('db_pwd' => '⟦A7fK29xLmQ⟧');"},
      {"generic-api-key", "os.environ[\"OPENAI_API_KEY\"] = \"⟦Xk29vQpLm3TzR8wYb4Nc⟧\""},
      {"generic-secret", "client_secret := \"⟦d1e8a3c4b5f60718293a4b5c6d7e8f90⟧\""},
      {"generic-api-key", "curl -H 'x-api-key: ⟦c2a9f1e0b7d64b2a⟧' https://api.internal"},
      {"generic-token", "\"{\\\"token\\\": \\\"⟦x8Fq2LmZ9vTk1pWs⟧\\\"}\""},
  };
  const auto& scanner = default_secret_scanner();
  for (const auto& [id, marked] : cases) {
    SCOPED_TRACE(marked);
    const std::string_view open = "⟦";
    const std::string_view close = "⟧";
    const std::size_t start = marked.find(open);
    const std::size_t end = marked.find(close) - open.size();
    std::string text(marked);
    text.erase(text.find(close), close.size());
    text.erase(start, open.size());
    const auto findings = scanner.scan(text);
    std::vector<Finding> of_rule;
    for (const Finding& f : findings) {
      if (scanner.rule_id(f.rule) == id) of_rule.push_back(f);
    }
    ASSERT_EQ(of_rule.size(), 1u) << describe(scanner, text, findings);
    EXPECT_EQ(of_rule[0].start, start);
    EXPECT_EQ(of_rule[0].end, end);
  }
}

// Texts that come close to a rule and must not be found: wrong length, wrong alphabet,
// test keys, placeholders, code that mentions a key without holding one.
TEST(BoundaryRules, NearMissesAreNotFound) {
  const std::string_view cases[] = {
      // Wrong length or alphabet.
      "AKIAGWXOPSSGUU443IT",                       // 15 after the prefix
      "AKIA0189GUU443ITR0189",                     // 0, 1, 8, 9 are not base32
      "ghp_MUjKKi99iItsIW25ySnib2yQAIdoy8s68RJ",   // 35
      "ghx_MUjKKi99iItsIW25ySnib2yQAIdoy8s68RJf",  // unknown kind
      "ghp_MUjKKi99iItsIW25-ySnib2yQAIdoy8s68RJ",  // '-' is not in the alphabet
      "github_pat_TmOd3Holj2S05Qe0aJu7z_soanmrkhA2po3xLv9CQ0GIKE8j77b8fnbtG3qCkzJyTfV9ffGwAyDNv",
      "glpat-fDy0bXFlDi5B_Ti7vPx",  // 19
      "xoxb-4146919043-9185182413848-uB1fkaN5vjGshA6Z3pSdrTm",
      "xoxp-276316954195-194166301639-3775432502288-ab2f4087b49442b9ce0c201466057bdZ",
      "https://hooks.slack.com/services/TRX3FZ2T6/B5K8HK5THIM/J5808735gie6T9tRL67uylj",
      "sk_test_OhNHfmGquGfzcvodGKXAiqsD65LNFHKz",  // a Stripe test key
      "sk_live_OhNHfmGquGfzcvodGKXAiqs",           // 23
      "rk_test_a7locppGDEb9UoeAy5CQOh9Zdy1ZvjNW",
      "sk-kWp0xQo9ONKzP3pZI5JzX3BlbkFJ8Fx6AqvkjDjS46fu71ms",  // no marker
      "sk-proj-dO1sbuJWtlhP5mQatprBsAt79YlD8RtIqVDxtaS",      // 39
      "sk-ant-api03-ZbM9jprh3xf_NZ6mjQLPtPA6yBNmN-VkFld4Vne2GB9H4X_PmZVqfz9rJ8R1yy675",
      "hf_YJECAFvYzlNXaLGy1irbLyGBBxCUZRmlsW",    // a digit
      "npm_rsvrqACAx3paOjyjsvuog8Sov3kuJy9pOhP",  // 35
      "pypi-AgEIcHlwaS5vcmX_-Ze5VTb_2nqeqOGJojB6urhcadriJdLqHok46nN_3rZ6kk1sHOdQNQS9PMT",
      "AIzag7dkhAtlI8vakgj7OBVG_Kd5RgKOL1al_G",  // 34
      "AccountKey=aJ/+wORFldVsFZ/mDyEH6h4esDI+sPKz2ZkahgcrcKMqqFj2BbP7c64191OvC7t9wCQK5VX/3u9O6du",
      "aws_secret_access_key = gtTa/CZ5SbZCEMSNJvRwt1/Phg6BGIBZNQrEG3Y",  // 39
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJO8V6dEWZBeoLNyKKf-3oLZi50lMQx_Qh5261ilTo",
      "eyJhbGciOiJIUzI1NiJ9.bm90IGEgSldU.Ty_hoXVeVdDd-eZdskoMsj5XNxNlaWI3",
      // Key material that is no private key, and armour without a body.
      "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA\n-----END PUBLIC "
      "KEY-----",
      "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIEAgAAuTANBgkqhkiG9w0BAQUFADBa\n",
      "if (line == \"-----BEGIN RSA PRIVATE KEY-----\") return PEM_RSA;",
      "-----BEGIN PRIVATE KEY-----\n...\n-----END PRIVATE KEY-----",
      // URLs without a real password.
      "postgres://user:password@localhost/db",
      "https://user:${DB_PASSWORD}@db.internal",
      "mysql://root:root@localhost:3306",
      "amqp://guest:<password>@rabbit",
      "http://example.com:8080/path?next=a@b",
      "ssh://git@github.com:22/org/repo.git",
      "https://user:****@host/x",
      // Generic assignments with placeholders, references, or too little entropy.
      "password = \"changeme\"",
      "api_key: <your-key>",
      "token: ${GITHUB_TOKEN}",
      "token: ${{ secrets.GITHUB_TOKEN }}",
      "SECRET_KEY=xxxxxxxxxxxxxxxxxxxxxxxx",
      "password: \"********\"",
      "export API_KEY=your-api-key-here-123",
      "password = os.environ.get(\"DB_PASSWORD\")",
      "password = self.password2",
      "token = settings.API_TOKEN_V2",
      "password: hunter2",
      "api_key = \"abcdefghijkl\"",
      "token_count = 4096",
      "SECRET_KEY: 1234567890123",
      "password_file: /run/secrets/db_password2",
      "token = $(cat ~/.token)",
      "secret: '%(secret)s'",
      "password = @DB_PASSWORD@",
      "password = $DB_PASSWORD_2",
      "api_key: %(api_key_v2)s",
      "password = derive_key2(salt, rounds)",
      "https://abc:xyz@example.com/",
      "cvs://:pserver:anoncvs@sources.example.org:/cvs/src",
      "http://someuser:p4ssw0rd@example.com/cache/",
      "oauth_token=lsdkfol23w54jlksdef&oauth_verifier=qwe089234lkjsdf",
      "password: CFStringRef;",
      "token = TFNNtCreateToken;",
      "CURLOPT_USERPWD:=CURLOPTTYPE_STRINGPOINT+5,",
      "$PROXY_PASSWORD = $CPAN::Config->{proxy_pass}",
      "my $pwd = CPAN::anycwd();",
      "body:=body+'&refresh_token='+HTTPEncode(Config.RefreshToken2)",
      "pkcs11:token=Root%20CA%20Certificates;serial=1",
      "IB.Password := 'SysteemDb';",
      "http_proxy=\"http://proxyuser:proxypass@proxyhost:port\"",
      "if (password == \"Xk9vL2mQ7p\") return;",
      "api_key = example-key-1234",
      "token: aaaa1111aaaa1111aaaa",
      "tokenizer = AutoTokenizer.from_pretrained(model_id)",
      "password:\n  - a1b2c3d4e5f6",
  };
  const auto& scanner = default_secret_scanner();
  for (const std::string_view text : cases) {
    const auto findings = scanner.scan(text);
    EXPECT_TRUE(findings.empty()) << text << "\n" << describe(scanner, text, findings);
  }
}

}  // namespace
}  // namespace tollgard::test
