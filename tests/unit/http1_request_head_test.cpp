/*
 * Runs parse_request_head over raw HTTP/1 request heads and checks which side of its result
 * variant comes back: a RequestHead when the reader takes the head, or a HeadScan that says
 * incomplete or unusual. One table holds heads that must be taken, the other holds heads that must
 * be declined. The first table is used a second time, cut at each length short of the full head.
 * Each test also asks test::head_disagreement to compare the outcome with the general parser. The
 * last test spells out the expected fields by hand, so it still means something if both parsers
 * are wrong in the same way.
 */
#include "net/http1_request_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "support/beast_request_head.hpp"

namespace tollgard::net {
namespace {

// One row of a table. The bytes are a std::string and not a C string, because one head contains a
// NUL that must reach the parser.
struct HeadCase {
  // Used only as the SCOPED_TRACE label, so that a failure inside a loop names its row.
  const char* name;
  std::string bytes;
};

// Gives the fields distinct names, X-Field-0 to X-Field-39 for a count of 40, so that no two of
// them count as a repeated name.
std::string many_fields(int count) {
  std::string head = "GET /many HTTP/1.1\r\n";
  for (int i = 0; i < count; ++i)
    head += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
  // Each field line already ends in CRLF, so this one adds the empty line that ends the head.
  // Without it the parser would see an unfinished head.
  return head + "\r\n";
}

// Heads as real clients send them; the fast reader must take every one.
std::vector<HeadCase> common_heads() {
  // Each entry must hold at least one complete head, because the prefix test reads the head's size
  // from the parsed result. Bytes after the empty line are allowed: the body and pipelined entries
  // use them to show that parsing stops at the end of the first head. The largest length is 2^64 -
  // 1, the last value that fits 64 bits; the table of unusual heads has the next number up. A new
  // entry is also parsed once for each of its prefixes, so a very long one slows the tests.
  return {
      {"curl post",
       "POST /v1/chat/completions HTTP/1.1\r\n"
       "Host: 127.0.0.1:8080\r\n"
       "User-Agent: curl/7.88.1\r\n"
       "Accept: */*\r\n"
       "Content-Type: application/json\r\n"
       "Authorization: Bearer sk-test-123\r\n"
       "Content-Length: 123\r\n"
       "\r\n"},
      {"curl large post waiting for 100 Continue",
       "POST /v1/chat/completions HTTP/1.1\r\n"
       "Host: localhost:8080\r\n"
       "User-Agent: curl/7.88.1\r\n"
       "Accept: */*\r\n"
       "Content-Type: application/json\r\n"
       "Content-Length: 2097152\r\n"
       "Expect: 100-continue\r\n"
       "\r\n"},
      {"wrk", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"},
      {"openai node client",
       "POST /v1/chat/completions HTTP/1.1\r\n"
       "accept: application/json\r\n"
       "content-type: application/json\r\n"
       "user-agent: OpenAI/JS 4.28.0\r\n"
       "x-stainless-lang: js\r\n"
       "x-stainless-package-version: 4.28.0\r\n"
       "x-stainless-os: Linux\r\n"
       "x-stainless-arch: x64\r\n"
       "x-stainless-runtime: node\r\n"
       "x-stainless-runtime-version: v20.11.0\r\n"
       "authorization: Bearer sk-local\r\n"
       "x-stainless-retry-count: 0\r\n"
       "content-length: 512\r\n"
       "Accept-Encoding: gzip,deflate\r\n"
       "Host: localhost:4000\r\n"
       "Connection: keep-alive\r\n"
       "\r\n"},
      {"python httpx client",
       "POST /v1/chat/completions HTTP/1.1\r\n"
       "host: localhost:4000\r\n"
       "accept-encoding: gzip, deflate\r\n"
       "connection: keep-alive\r\n"
       "accept: application/json\r\n"
       "content-type: application/json\r\n"
       "user-agent: OpenAI/Python 1.30.1\r\n"
       "x-stainless-async: false\r\n"
       "authorization: Bearer sk-x\r\n"
       "content-length: 98\r\n"
       "\r\n"},
      {"browser with many fields",
       "GET /stats?format=json HTTP/1.1\r\n"
       "Host: localhost:4000\r\n"
       "Connection: keep-alive\r\n"
       "Cache-Control: max-age=0\r\n"
       "sec-ch-ua: \"Chromium\";v=\"124\", \"Google Chrome\";v=\"124\", "
       "\"Not-A.Brand\";v=\"99\"\r\n"
       "sec-ch-ua-mobile: ?0\r\n"
       "sec-ch-ua-platform: \"Linux\"\r\n"
       "Upgrade-Insecure-Requests: 1\r\n"
       "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/124.0.0.0 Safari/537.36\r\n"
       "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8\r\n"
       "Sec-Fetch-Site: none\r\n"
       "Sec-Fetch-Mode: navigate\r\n"
       "Sec-Fetch-User: ?1\r\n"
       "Sec-Fetch-Dest: document\r\n"
       "Accept-Encoding: gzip, deflate, br, zstd\r\n"
       "Accept-Language: en-US,en;q=0.9,de;q=0.8\r\n"
       "Cookie: session=abc123; theme=dark; _ga=GA1.1.123456789.1700000000\r\n"
       "If-None-Match: W/\"5e-1a2b3c\"\r\n"
       "DNT: 1\r\n"
       "\r\n"},
      {"forty fields", many_fields(40)},
      {"http/1.0 without keep-alive", "GET / HTTP/1.0\r\n\r\n"},
      {"http/1.0 with keep-alive",
       "GET /health HTTP/1.0\r\nHost: localhost\r\nConnection: Keep-Alive\r\n\r\n"},
      {"http/1.0 with close", "GET /health HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"http/1.1 with close",
       "GET /v1/models HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
      {"connection list with close", "GET / HTTP/1.1\r\nConnection: keep-alive , \tCLOSE\r\n\r\n"},
      {"connection list with other tokens",
       "GET / HTTP/1.0\r\nConnection: te,keep-alive\r\nTE: trailers\r\n\r\n"},
      {"expect in another case",
       "PUT /x HTTP/1.1\r\nContent-Length: 10\r\nExpect: 100-Continue\r\n\r\n"},
      {"expect of something else",
       "PUT /x HTTP/1.1\r\nContent-Length: 10\r\nExpect: 200-ok\r\n\r\n"},
      {"query strings", "GET /v1/models?limit=10&order=desc&q=%20a HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"empty query", "GET /search? HTTP/1.1\r\n\r\n"},
      {"question marks in the query", "GET /a?b?c=/d HTTP/1.1\r\n\r\n"},
      {"empty values", "GET / HTTP/1.1\r\nX-Empty:\r\nX-Blank: \t \r\nHost: h\r\n\r\n"},
      {"tabs and spaces around values",
       "GET / HTTP/1.1\r\nX-Tab:\tvalue\t \r\nX-Inner: a\tb  c\r\nX-Wide:    w  \r\n\r\n"},
      {"repeated names apart",
       "GET / HTTP/1.1\r\nAccept: a\r\nX-One: 1\r\naccept: b\r\nX-Two: 2\r\nACCEPT: c\r\n\r\n"},
      {"zero length and leading zeros", "POST /x HTTP/1.1\r\nContent-Length: 0007\r\n\r\n"},
      {"largest length", "POST /x HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n"},
      {"length with blanks around", "POST /x HTTP/1.1\r\nContent-Length: \t42 \r\n\r\n"},
      {"methods known and unknown", "PROPFIND /dav HTTP/1.1\r\n\r\n"},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n"},
      {"token characters in method and name",
       "X-M!#$%&'*+-.^_`|~ /p HTTP/1.1\r\nA!#$%&'*+-.^_`|~z: v\r\n\r\n"},
      {"head followed by its body",
       "POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 13\r\n\r\n{\"model\":\"x\"}"},
      {"pipelined requests",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"visible ascii in values",
       "GET / HTTP/1.1\r\nX-All: !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~\r\n\r\n"},
  };
}

// Heads the fast reader leaves to the general parser, valid or not.
std::vector<HeadCase> unusual_heads() {
  // A valid request line shared by the rows whose oddity lies in a field. It is a std::string so
  // that + can join it to literals and to the strings built with a length.
  const std::string line = "GET / HTTP/1.1\r\n";
  // Each row should be odd in one way, so that a failure points at one rule. The row with a NUL
  // passes an explicit length, since building a string from the bare literal would stop at the
  // NUL. In the row with the delete byte, the dash after \x7f ends the hex escape; a following b
  // would otherwise be read as another hex digit. Some rows are valid HTTP, such as chunked bodies
  // or an absolute target: declining a head only hands it on and does not reject it.
  return {
      {"transfer-encoding chunked", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"transfer-encoding list", "POST /x HTTP/1.1\r\ntransfer-encoding: gzip, chunked\r\n\r\n"},
      {"transfer-encoding with length",
       "POST /x HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"two equal lengths", "POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n"},
      {"two different lengths",
       "POST /x HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"},
      {"length list", "POST /x HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n"},
      {"signed length", "POST /x HTTP/1.1\r\nContent-Length: +5\r\n\r\n"},
      {"negative length", "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
      {"hex length", "POST /x HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n"},
      {"empty length", "POST /x HTTP/1.1\r\nContent-Length:\r\n\r\n"},
      {"length with inner blank", "POST /x HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n"},
      {"overflowing length", "POST /x HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n"},
      {"folded value", line + "X-Fold: a\r\n  b\r\n\r\n"},
      {"folded value with tab", line + "X-Fold: a\r\n\tb\r\nHost: h\r\n\r\n"},
      {"folded empty value", line + "X-Fold:\r\n b\r\n\r\n"},
      {"bare line feeds", "GET / HTTP/1.1\nHost: h\n\n"},
      {"bare line feed in a field", line + "Host: h\nX: y\r\n\r\n"},
      {"bare line feed at the end", line + "Host: h\r\n\n"},
      {"carriage return alone", line + "Host: h\rX\r\n\r\n"},
      {"carriage return alone at the end", line + "Host: h\r\n\rX"},
      {"nul in a value", line + std::string("X: a\0b\r\n\r\n", 11)},
      {"delete in a value", line + "X: a\x7f-b\r\n\r\n"},
      {"vertical tab in a value", line + "X: a\vb\r\n\r\n"},
      {"utf-8 in a value", line + "X: caf\xc3\xa9\r\n\r\n"},
      {"high byte in a name", line + "X\xff: a\r\n\r\n"},
      {"control byte in a name", line + "X\x01: a\r\n\r\n"},
      {"space before the colon", line + "Host : h\r\n\r\n"},
      {"tab before the colon", line + "Host\t: h\r\n\r\n"},
      {"separator in a name", line + "Ho(st: h\r\n\r\n"},
      {"empty name", line + ": h\r\n\r\n"},
      {"no colon", line + "Host h\r\n\r\n"},
      {"empty method", " / HTTP/1.1\r\n\r\n"},
      {"separator in the method", "GE@T / HTTP/1.1\r\n\r\n"},
      {"two spaces after the method", "GET  / HTTP/1.1\r\n\r\n"},
      {"tab after the method", "GET\t/ HTTP/1.1\r\n\r\n"},
      {"leading empty line", "\r\nGET / HTTP/1.1\r\n\r\n"},
      {"http/1.2", "GET / HTTP/1.2\r\n\r\n"},
      {"http/2.0", "GET / HTTP/2.0\r\n\r\n"},
      {"http/0.9", "GET / HTTP/0.9\r\n\r\n"},
      {"lower-case version", "GET / http/1.1\r\n\r\n"},
      {"version with three digits", "GET / HTTP/1.10\r\n\r\n"},
      {"space after the version", "GET / HTTP/1.1 \r\n\r\n"},
      {"no version", "GET /\r\n\r\n"},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n"},
      {"absolute target", "GET http://localhost/v1/models HTTP/1.1\r\n\r\n"},
      {"relative target", "GET v1/models HTTP/1.1\r\n\r\n"},
      {"space in the target", "GET /a b HTTP/1.1\r\n\r\n"},
      {"utf-8 in the target", "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n"},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\n\r\n"},
      {"connection with parameters", line + "Connection: close;x\r\n\r\n"},
      {"connection upgrade", line + "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n"},
      {"connection listing upgrade", line + "Connection: keep-alive, upgrade\r\n\r\n"},
      {"connection with an empty element", line + "Connection: , close\r\n\r\n"},
      {"connection with a trailing comma", line + "Connection: close,\r\n\r\n"},
      {"connection with two commas", line + "Connection: te,,close\r\n\r\n"},
      {"connection empty", line + "Connection:\r\n\r\n"},
      {"connection quoted", line + "Connection: \"close\"\r\n\r\n"},
      {"two connection fields",
       "GET / HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n"},
      {"upgrade alone", line + "Upgrade: h2c\r\n\r\n"},
      {"proxy-connection", "GET / HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n"},
      {"two expect fields", line + "Expect: 100-continue\r\nExpect: 100-continue\r\n\r\n"},
      {"value too long to store", line + "X: " + std::string(65534, 'a') + "\r\n\r\n"},
      {"name too long to store", line + std::string(65534, 'n') + ": v\r\n\r\n"},
  };
}

// Both checks are needed. The comparison also comes back empty for heads the fast reader declines,
// as the next test shows, so it can't prove by itself that the reader took the head.
TEST(Http1RequestHead, TakesCommonHeadsExactlyAsTheGeneralParserReadsThem) {
  for (const auto& [name, bytes] : common_heads()) {
    SCOPED_TRACE(name);
    // EXPECT rather than ASSERT, so one declined head does not hide the results of the rows after
    // it.
    EXPECT_TRUE(std::holds_alternative<RequestHead>(parse_request_head(bytes)));
    EXPECT_EQ(test::head_disagreement(bytes), "");
  }
}

// Declining must be reported as unusual. The value incomplete sits in the same variant alternative
// and would mean that more bytes could still finish the head.
TEST(Http1RequestHead, LeavesUnusualHeadsToTheGeneralParser) {
  for (const auto& [name, bytes] : unusual_heads()) {
    SCOPED_TRACE(name);
    const auto result = parse_request_head(bytes);
    // Must be an ASSERT: std::get on the next line throws if the variant holds a RequestHead. It
    // ends the whole test, so the rows after a wrongly taken head are not run.
    ASSERT_TRUE(std::holds_alternative<HeadScan>(result));
    EXPECT_EQ(std::get<HeadScan>(result), HeadScan::unusual);
    EXPECT_EQ(test::head_disagreement(bytes), "");
  }
}

// Imitates a head that arrives in pieces, with a cut possible between any two bytes, even inside a
// CRLF or a field name.
TEST(Http1RequestHead, TakesNoHeadFromAnyPrefix) {
  for (const auto& [name, bytes] : common_heads()) {
    SCOPED_TRACE(name);
    const auto whole = parse_request_head(bytes);
    ASSERT_TRUE(std::holds_alternative<RequestHead>(whole));
    // The bound has to be the size of the head and not of the row. In the pipelined row the first
    // head is 17 + 9 + 2 = 28 bytes long, so the cuts run from 0 to 27. A cut at 28 would already
    // hold a complete head and fail the check.
    const std::size_t size = std::get<RequestHead>(whole).size;
    for (std::size_t cut = 0; cut < size; ++cut) {
      // Views the row's own bytes without copying them. The table returned by common_heads lives
      // until the outer loop ends, so the view stays valid.
      const std::string_view prefix(bytes.data(), cut);
      const auto result = parse_request_head(prefix);
      // Guards the std::get below, which would throw for a prefix that was taken as a whole head.
      ASSERT_TRUE(std::holds_alternative<HeadScan>(result)) << "prefix of " << cut << " bytes";
      // Every prefix of a common head is only unfinished, never unusual.
      EXPECT_EQ(std::get<HeadScan>(result), HeadScan::incomplete)
          << "prefix of " << cut << " bytes";
      // The general parser gets the same cut, so both have to treat the prefix alike.
      EXPECT_EQ(test::head_disagreement(prefix), "") << "prefix of " << cut << " bytes";
    }
  }
}

// What the connection relies on, stated without the general parser.
TEST(Http1RequestHead, GivesTheRequestAndItsFraming) {
  // One head that combines the cases that matter: a query, HTTP/1.0 with keep-alive, a name
  // repeated in another letter case with other fields between, a value of blanks only, an Expect
  // value in mixed case, and two body bytes behind the head.
  const std::string bytes =
      "POST /v1/chat/completions?stream=1 HTTP/1.0\r\nHost: h\r\nAccept: a\r\n"
      "Connection: Keep-Alive\r\nX-Blank: \t \r\nACCEPT:\tb \r\nContent-Length: 2\r\n"
      "Expect: 100-CONTINUE\r\n\r\n{}";
  const auto result = parse_request_head(bytes);
  ASSERT_TRUE(std::holds_alternative<RequestHead>(result));
  // Refers into result, which therefore has to outlive every use of head.
  const RequestHead& head = std::get<RequestHead>(result);
  EXPECT_EQ(head.request.method, "POST");
  EXPECT_EQ(head.request.path, "/v1/chat/completions");
  EXPECT_EQ(head.request.query, "stream=1");
  // Names are expected in lower case, while values keep their case and lose the blanks around
  // them, so "\tb " becomes "b". The second accept stands right behind the first although it
  // arrived after connection and x-blank: repeated names are grouped at the place of the first
  // one, in order of arrival.
  const Headers expected = {{"host", "h"},
                            {"accept", "a"},
                            {"accept", "b"},
                            {"connection", "Keep-Alive"},
                            {"x-blank", ""},
                            {"content-length", "2"},
                            {"expect", "100-CONTINUE"}};
  // Stops here on a different count, because the loop below indexes both lists by the expected
  // size.
  ASSERT_EQ(head.request.headers.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(head.request.headers[i].name, expected[i].name) << i;
    EXPECT_EQ(head.request.headers[i].value, expected[i].value) << i;
  }
  // The version is one number, major times ten plus minor, so HTTP/1.0 gives 10.
  EXPECT_EQ(head.version, 10u);
  // HTTP/1.0 closes the connection by default, so true can only come from the Connection field,
  // whose value is written with capitals here.
  EXPECT_TRUE(head.keep_alive);
  EXPECT_EQ(head.content_length, 2u);
  EXPECT_TRUE(head.expect_continue);
  // The size ends with the empty line and leaves out the two body bytes "{}".
  EXPECT_EQ(head.size, bytes.size() - 2);
  EXPECT_EQ(test::head_disagreement(bytes), "");
}

}  // namespace
}  // namespace tollgard::net
