#include "crypto/pem.h"

#include <algorithm>
#include <optional>

#include "crypto/base64.h"

namespace korvane::crypto {
namespace {

constexpr std::string_view kBeginMark = "-----BEGIN ";
constexpr std::string_view kEndMark = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsPemBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next line of text[*pos...] without its line end and the blanks
// around it; *pos moves past the line end.
std::string_view NextPemLine(std::string_view text, size_t* pos) {
  const size_t end = std::min(text.find('\n', *pos), text.size());
  std::string_view line = text.substr(*pos, end - *pos);
  *pos = end + 1;
  while (!line.empty() && IsPemBlank(line.front())) line.remove_prefix(1);
  while (!line.empty() && IsPemBlank(line.back())) line.remove_suffix(1);
  return line;
}

// The label of a "-----BEGIN <label>-----" line.
std::optional<std::string_view> BeginLabel(std::string_view line) {
  if (line.size() < kBeginMark.size() + kDashes.size() ||
      !line.starts_with(kBeginMark) || !line.ends_with(kDashes)) {
    return std::nullopt;
  }
  line.remove_prefix(kBeginMark.size());
  line.remove_suffix(kDashes.size());
  return line;
}

}  // namespace

Result<PemBlock> ReadPemBlock(std::string_view text) {
  size_t pos = 0;
  std::optional<std::string_view> label;
  while (pos < text.size() && !label) {
    label = BeginLabel(NextPemLine(text, &pos));
  }
  if (!label) return kNoPEMBlock;
  const std::string end_line =
      std::string(kEndMark) + std::string(*label) + std::string(kDashes);
  std::string body;
  while (pos < text.size()) {
    const std::string_view line = NextPemLine(text, &pos);
    if (line.starts_with(kEndMark)) {
      if (line != end_line) break;
      Result<std::string> bytes = Base64Decode(body);
      if (!bytes) break;
      return PemBlock{std::string(*label), std::move(*bytes)};
    }
    body += line;
    body += '\n';
  }
  return kNoPEMBlock;
}

}  // namespace korvane::crypto
