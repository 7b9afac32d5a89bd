/*
 * Holds the rules for published events: which topics are legal, how often one app may publish a
 * topic, and which windows receive it.
 */
#include "core/event_channel.h"

namespace nimbrel {

Result<void> check_event_topic(std::string_view topic)
{
    if (topic.empty() || topic.size() > 64) {
        return Error::invalid("topic 长度须在 1-64 之间");
    }
    for (unsigned char c : topic) {
        bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.'
            || c == '_' || c == '-';
        if (!ok) {
            return Error::invalid("topic 仅允许字母、数字、. _ -");
        }
    }
    return {};
}

bool PublishRates::admit(std::string_view app_id, std::string_view topic, std::int64_t now)
{
    std::string key;
    key.reserve(app_id.size() + 1 + topic.size());
    // A topic that passed check_event_topic has no "|", so different app and topic pairs cannot
    // share a key.
    key.append(app_id).append("|").append(topic);
    auto it = m_last.find(key);
    // After a delivery at 100, 132 is dropped (32 < 33) and 133 passes.
    if (it != m_last.end() && now - it->second < event_coalesce_ms) {
        return false;
    }
    m_last[std::move(key)] = now;
    return true;
}

bool event_reaches(std::string_view target, std::string_view caller, std::string_view receiver)
{
    bool const receiver_is_main = receiver == "main";
    if (target == "main") {
        return receiver_is_main;
    }
    if (target == "others") {
        return receiver != caller;
    }
    return true;
}

}
