#include "core/scan/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <stdexcept>

#include "core/text/ascii.hpp"
#include "core/text/utf8.hpp"

namespace tn::scan {
namespace {

// The C.UTF-8 locale carries the Unicode case tables; made once and kept for the run.
locale_t unicode_locale() {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) throw std::runtime_error("C.UTF-8 locale missing");
    return l;
  }();
  return locale;
}

}  // namespace

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  locale_t locale = unicode_locale();
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = tn::text::next_code_point(text, pos);
    if (cp < 0x80) {
      out.push_back(tn::text::lower_ascii(static_cast<char>(cp)));
    } else if (cp == 0x130) {
      // Capital I with dot is the one letter whose full lower case is two characters.
      out += "i\xCC\x87";
    } else {
      tn::text::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale)));
    }
  }
  return out;
}

}  // namespace tn::scan
