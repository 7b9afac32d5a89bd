#include "service/service_launch.h"

#include "url/url.h"
#include "util/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace nimbrel {

namespace {

Error missing(std::string_view name)
{
    return Error::invalid("缺少参数: " + std::string(name));
}

Result<std::vector<std::string>> read_args(Json const& args)
{
    auto found = args.find("args");
    if (found == args.end() || !found->is_array()) {
        return Error::invalid("args 必须是字符串数组");
    }
    std::vector<std::string> list;
    for (auto const& item : *found) {
        if (!item.is_string()) {
            return Error::invalid("args 必须是字符串数组");
        }
        list.push_back(item.get<std::string>());
    }
    if (list.empty()) {
        return Error::invalid("args 不能为空");
    }
    bool has_port = false;
    for (auto const& item : list) {
        has_port = has_port || item.find("{port}") != std::string::npos;
    }
    if (!has_port) {
        return Error::invalid("args 必须包含 {port} 占位符");
    }
    return list;
}

Result<std::string> read_health(Json const& args)
{
    auto found = args.find("health");
    if (found == args.end() || !found->is_string()) {
        return std::string("/");
    }
    auto health = found->get<std::string>();
    if (!health.starts_with('/')) {
        return Error::invalid("health 必须以 / 开头");
    }
    return health;
}

void append_field(std::string& out, std::string_view field)
{
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

}

bool is_service_id(std::string_view id)
{
    if (id.empty() || id.size() > 32 || id[0] < 'a' || id[0] > 'z') {
        return false;
    }
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

Result<std::string> read_service_id(Json const& args)
{
    auto found = args.is_object() ? args.find("id") : args.end();
    if (!args.is_object() || found == args.end() || !found->is_string()) {
        return missing("id");
    }
    auto id = found->get<std::string>();
    if (!is_service_id(id)) {
        return Error::invalid("id 须为 1-32 位小写字母/数字/-/_，且以字母开头");
    }
    return id;
}

Result<ServiceLaunch> read_service_launch(Json const& args)
{
    ServiceLaunch launch;
    launch.id = TRY(read_service_id(args));
    launch.args = TRY(read_args(args));
    launch.health = TRY(read_health(args));
    return launch;
}

Result<std::pair<ServiceLaunch, std::string>> read_service_start(Json const& args)
{
    ServiceLaunch launch;
    launch.id = TRY(read_service_id(args));
    auto exe = args.find("exe");
    if (exe == args.end() || !exe->is_string()) {
        return missing("exe");
    }
    launch.args = TRY(read_args(args));
    launch.health = TRY(read_health(args));
    return std::pair { std::move(launch), exe->get<std::string>() };
}

std::vector<std::string> substitute_port(std::vector<std::string> const& args, std::uint16_t port)
{
    std::string port_text = std::to_string(port);
    std::vector<std::string> out;
    for (auto arg : args) {
        for (auto at = arg.find("{port}"); at != std::string::npos; at = arg.find("{port}", at + port_text.size())) {
            arg.replace(at, 6, port_text);
        }
        out.push_back(std::move(arg));
    }
    return out;
}

std::string service_approval_hash(std::string_view exe_path, std::vector<std::string> const& args,
    std::string_view health, std::string_view content_digest)
{
    std::string encoded = "nimbrel-service-approval/1;";
    append_field(encoded, exe_path);
    append_field(encoded, std::to_string(args.size()));
    for (auto const& arg : args) {
        append_field(encoded, arg);
    }
    append_field(encoded, health);
    append_field(encoded, content_digest);
    return sha256_hex(encoded);
}

Result<std::string> executable_digest(std::string const& path)
{
    Error missing_exe { ErrorCode::enoent, std::string(service_missing_exe_message), {}, {} };
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return missing_exe;
    }
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return missing_exe;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    char buffer[65536];
    while (ok) {
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            ok = count == 0;
            break;
        }
        ok = EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(count)) == 1;
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok || EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
        return Error::io("读取扩展程序失败（" + path + "）");
    }
    return hex_lower(digest, size);
}

Result<void> check_service_approval(
    std::optional<std::string> const& stored_hash, std::string const& exe_path, ServiceLaunch const& launch)
{
    auto digest = TRY(executable_digest(exe_path));
    if (!stored_hash || *stored_hash != service_approval_hash(exe_path, launch.args, launch.health, digest)) {
        return Error { ErrorCode::eperm, std::string(service_changed_message), {}, {} };
    }
    return {};
}

std::optional<ServiceRoute> service_route_of(std::string_view text)
{
    auto url = Url::parse(text);
    if (!url || url->hostname() != "svc.localhost") {
        return std::nullopt;
    }
    auto path = url->pathname();
    if (!path.starts_with('/')) {
        return std::nullopt;
    }
    path.remove_prefix(1);
    auto slash = path.find('/');
    auto id = path.substr(0, slash);
    if (id.empty()) {
        return std::nullopt;
    }
    std::string tail = slash == std::string_view::npos ? std::string() : std::string(path.substr(slash));
    tail += url->search();
    return ServiceRoute { std::string(id), std::move(tail) };
}

}
