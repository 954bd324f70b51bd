#include "apps/quillane/XmlNesting.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Scans units of one width (bytes, or UTF-16 units).
template <typename Unit>
class NestingScan {
public:
  NestingScan(const Unit* units, size_t count) : u_(units), n_(count) {}

  bool Within(int maxDepth) {
    int depth = 0;
    for (size_t i = 0; i < n_; ++i) {
      if (u_[i] != '<') continue;
      if (StartsWith(i, "<!--")) {
        i = After(i + 4, "-->");
      } else if (StartsWith(i, "<![CDATA[")) {
        i = After(i + 9, "]]>");
      } else if (StartsWith(i, "<?")) {
        i = After(i + 2, "?>");
      } else if (StartsWith(i, "<!")) {
        return false;  // a document type or another declaration
      } else if (StartsWith(i, "</")) {
        if (depth > 0) --depth;
        i = TagEnd(i + 2);
      } else {
        const size_t end = TagEnd(i + 1);
        if (end >= n_) return true;  // an unfinished tag opens nothing
        if (u_[end - 1] != '/' && ++depth > maxDepth) return false;
        i = end;
      }
    }
    return true;
  }

private:
  bool StartsWith(size_t at, const char* text) const {
    for (size_t k = 0; text[k]; ++k)
      if (at + k >= n_ || u_[at + k] != static_cast<unsigned char>(text[k])) return false;
    return true;
  }

  // The position of the last unit of text at or after from (n_ - 1 when
  // there is none: the rest of the text is inside the construct).
  size_t After(size_t from, const char* text) const {
    for (size_t i = from; i < n_; ++i)
      if (StartsWith(i, text)) {
        size_t length = 0;
        while (text[length]) ++length;
        return i + length - 1;
      }
    return n_;
  }

  // The position of the ">" that closes a tag, past quoted attribute
  // values; n_ when the tag never closes.
  size_t TagEnd(size_t from) const {
    Unit quote = 0;
    for (size_t i = from; i < n_; ++i) {
      if (quote) {
        if (u_[i] == quote) quote = 0;
      } else if (u_[i] == '"' || u_[i] == '\'') {
        quote = u_[i];
      } else if (u_[i] == '>') {
        return i;
      }
    }
    return n_;
  }

  const Unit* u_;
  size_t n_;
};

}  // namespace

bool XmlNestingWithin(const QByteArray& text, int maxDepth) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.constData());
  const size_t size = static_cast<size_t>(text.size());
  // UTF-16: a byte order mark, or a zero byte beside the first character.
  const bool bigEndian = size >= 2 && ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0 && bytes[1] != 0));
  const bool littleEndian = size >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] != 0 && bytes[1] == 0));
  if (!bigEndian && !littleEndian) return NestingScan<unsigned char>(bytes, size).Within(maxDepth);
  std::vector<uint16_t> units(size / 2);
  for (size_t k = 0; k < units.size(); ++k)
    units[k] = bigEndian ? static_cast<uint16_t>(bytes[2 * k] << 8 | bytes[2 * k + 1])
                         : static_cast<uint16_t>(bytes[2 * k + 1] << 8 | bytes[2 * k]);
  return NestingScan<uint16_t>(units.data(), units.size()).Within(maxDepth);
}
