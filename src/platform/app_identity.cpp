/*
 * Prefixes the app id as given; an empty id gives "nimbrel-".
 */
#include "platform/app_identity.h"

namespace nimbrel {

std::string app_window_class(std::string_view app_id)
{
    return "nimbrel-" + std::string(app_id);
}

}
