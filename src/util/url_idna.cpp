// Domain to ASCII: UTS #46 processing through libidn2, with the URL rules' options.

#include "util/url_internal.h"

#include <idn2.h>

#include <cstdlib>

namespace nimbrel::url_detail {

std::optional<std::string> domain_to_ascii(std::string_view domain)
{
    bool ascii = true;
    for (char c : domain) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    if (ascii) {
        std::string out(domain);
        for (char& c : out) {
            c = ascii_lower(c);
        }
        if (out.empty()) {
            return std::nullopt;
        }
        return out;
    }
    std::string input(domain);
    char* output = nullptr;
    int rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL | IDN2_ALLOW_UNASSIGNED);
    if (rc != IDN2_OK) {
        return std::nullopt;
    }
    std::string out(output);
    idn2_free(output);
    if (out.empty()) {
        return std::nullopt;
    }
    return out;
}

}
