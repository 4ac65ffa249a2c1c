// tollgard_scan: the secret scanner over files, for the detection-quality report
// (bench/boundary/quality.py). Prints one JSON line per finding and a last line with the
// totals:
//   {"file":"...","rule":"...","start":N,"end":N,"secret":"...","line":"..."}
//   {"files":N,"bytes":N,"seconds":S}
// Usage: tollgard_scan [--list FILE] [PATH...]   (--list: one path per line)
// Findings carry the secret and its line because this tool runs on local files for triage;
// the gateway itself never prints either.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "boundary/secret_scanner.hpp"
#include "types/json_writer.hpp"

namespace {

using tollgard::boundary::SecretScanner;

// Printable ASCII only, so that any file's bytes make valid JSON.
std::string printable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u >= 0x20 && u < 0x7f ? c : (c == '\n' ? ' ' : '?'));
  }
  return out;
}

std::string_view line_around(std::string_view text, std::size_t start, std::size_t end) {
  std::size_t from = text.rfind('\n', start == 0 ? 0 : start - 1);
  from = from == std::string_view::npos || start == 0 ? 0 : from + 1;
  std::size_t to = text.find('\n', end);
  if (to == std::string_view::npos) to = text.size();
  if (start > from + 200) from = start - 200;
  if (to > end + 200) to = end + 200;
  return text.substr(from, to - from);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--list" && i + 1 < argc) {
      std::ifstream list(argv[++i]);
      for (std::string line; std::getline(list, line);) {
        if (!line.empty()) paths.push_back(line);
      }
    } else {
      paths.push_back(arg);
    }
  }
  auto scanner = SecretScanner::compile({});
  if (!scanner) {
    std::cerr << scanner.error().display() << "\n";
    return 1;
  }
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
  std::string out;
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    ++files;
    bytes += text.size();
    const auto started = std::chrono::steady_clock::now();
    const auto findings = scanner->scan(text);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (const auto& f : findings) {
      out.clear();
      tollgard::types::JsonWriter w(out);
      w.begin_object();
      w.key("file");
      w.string(printable(path));
      w.key("rule");
      w.string(scanner->rule_id(f.rule));
      w.key("start");
      w.uint(f.start);
      w.key("end");
      w.uint(f.end);
      w.key("secret");
      w.string(printable(std::string_view(text).substr(f.start, f.end - f.start)));
      w.key("line");
      w.string(printable(line_around(text, f.start, f.end)));
      w.end_object();
      std::cout << out << "\n";
    }
  }
  std::cout << "{\"files\":" << files << ",\"bytes\":" << bytes << ",\"seconds\":" << seconds
            << "}\n";
  return 0;
}
