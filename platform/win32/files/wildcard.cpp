// File-name patterns.
#include "files/wildcard.h"

#include <vector>

#include "files/path_text.h"

namespace sim::win32::detail {
namespace {

// Pattern elements: characters are themselves (upper-cased), the wildcards negative.
constexpr int kStar = -1;      // any run of characters
constexpr int kDosStar = -2;   // any run of characters up to the name's last period
constexpr int kDosQm = -3;     // one character; before a period or at the end, nothing
constexpr int kDosDot = -4;    // a period, or the end of the name

std::vector<int> Translate(std::u16string_view pattern) {
    std::u16string p = Upcase(pattern);
    std::vector<int> out;
    if (p == u"*.*") {
        out.push_back(kStar);
        return out;
    }
    for (size_t i = 0; i < p.size(); ++i) {
        char16_t c = p[i];
        char16_t next = i + 1 < p.size() ? p[i + 1] : 0;
        if (c == u'?') out.push_back(kDosQm);
        else if (c == u'*') out.push_back(next == u'.' ? kDosStar : kStar);
        else if (c == u'.' && (next == u'?' || next == u'*' || i + 1 == p.size())) out.push_back(kDosDot);
        else out.push_back(c);
    }
    return out;
}

bool Match(const std::vector<int>& p, size_t pi, const std::u16string& n, size_t ni, size_t lastDot) {
    while (pi < p.size()) {
        int e = p[pi];
        if (e == kStar || e == kDosStar) {
            size_t limit = n.size();
            if (e == kDosStar && lastDot != std::u16string::npos && lastDot >= ni) limit = lastDot;
            for (size_t k = ni; k <= limit; ++k)
                if (Match(p, pi + 1, n, k, lastDot)) return true;
            return false;
        }
        if (e == kDosQm) {
            if (ni == n.size() || n[ni] == u'.') {
                while (pi < p.size() && p[pi] == kDosQm) ++pi;
                continue;
            }
            ++pi;
            ++ni;
            continue;
        }
        if (e == kDosDot) {
            if (ni == n.size()) {
                ++pi;
                continue;
            }
            if (n[ni] != u'.') return false;
            ++pi;
            ++ni;
            continue;
        }
        if (ni == n.size() || n[ni] != static_cast<char16_t>(e)) return false;
        ++pi;
        ++ni;
    }
    return ni == n.size();
}

}  // namespace

bool MatchFileName(std::u16string_view pattern, std::u16string_view name) {
    std::u16string n = Upcase(name);
    return Match(Translate(pattern), 0, n, 0, n.find_last_of(u'.'));
}

}  // namespace sim::win32::detail
