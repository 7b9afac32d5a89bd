/*
 * Registers fixed routes on a server that the caller owns, binds and starts. Pages lead to
 * manifests through their link tags, and manifests lead to icons through src, so a client can
 * follow a whole chain or enter it partway. Responses depend on nothing but the request, so tests
 * can run in any order against one server.
 */
#pragma once

// A small web app served by the discovery tests on 127.0.0.1: pages, manifests and icons, with
// the link-tag, redirect, icon and failure cases.

#include <httplib.h>

#include <string>

namespace nimbrel::testing_support {

// The raw strings join into one JSON text. Served from /app/manifest.json, "icons/big.webp?v=2"
// resolves to /app/icons/big.webp?v=2, the one icon here that add_routes serves.
inline std::string const app_manifest
    = R"({"name":"Tiny Player","id":"player","start_url":"./play",)"
      R"("icons":[{"src":"icons/192.png","sizes":"192x192"},)"
      R"({"src":"icons/big.webp?v=2","sizes":"512x512 192x192"},)"
      R"({"src":"logo.svg","sizes":"any","type":"image/svg+xml"}],)"
      R"("nimbrel":{"min_shell_version":"0.4","permissions":["net.fetch","fs.own","zap"],)"
      R"("net":{"hosts":["API.example.com","*.cdn.example.net"]}}})";

// The routes every scheme serves.
inline void add_routes(httplib::Server& server)
{
    // The handler keeps its own copy of body, since it runs long after this call has returned.
    auto html = [](std::string body) {
        return [body](httplib::Request const&, httplib::Response& res) { res.set_content(body, "text/html"); };
    };
    // The relative href resolves to /app/manifest.json only while the page address keeps its
    // trailing slash.
    server.Get("/app/",
        html(R"(<html><head><link rel="stylesheet" href="s.css">)"
             R"(<LINK HREF=manifest.json REL=MANIFEST></head></html>)"));
    server.Get("/app/manifest.json", [](httplib::Request const&, httplib::Response& res) {
        res.set_content(app_manifest, "application/manifest+json");
    });
    // The body is empty unless v=2 arrives, so a client that drops the query string gets no icon
    // data.
    server.Get("/app/icons/big.webp", [](httplib::Request const& req, httplib::Response& res) {
        res.set_content(req.get_param_value("v") == "2" ? "WEBPDATA" : "", "application/octet-stream");
    });
    server.Get("/r/start", [](httplib::Request const&, httplib::Response& res) { res.set_redirect("/app/", 302); });
    // A client that resolves the link against /r/start instead of the redirect target /app/ lands
    // here, and the name gives it away.
    server.Get("/r/manifest.json", [](httplib::Request const&, httplib::Response& res) {
        res.set_content(R"({"name":"Resolved against the typed address"})", "application/json");
    });
    server.Get("/direct.json", [](httplib::Request const&, httplib::Response& res) {
        res.set_content(R"({"short_name":"Direct","icons":[{"src":"/i.ico"}]})", "application/json");
    });
    server.Get(
        "/i.ico", [](httplib::Request const&, httplib::Response& res) { res.set_content("PNGDATA", "image/png"); });
    server.Get("/nolink", html(R"(<link rel="manifest icon" href="/m.json"><link rel=icon href=/m.json>)"));
    server.Get("/dup/", html(R"(<link rel='manifest' href='/dup/m.json'>)"));
    // The permissions key appears twice, first empty and then with one entry, so the outcome
    // depends on how the parser treats duplicates.
    server.Get("/dup/m.json", [](httplib::Request const&, httplib::Response& res) {
        res.set_content(R"({"name":"a","nimbrel":{"permissions":[],"permissions":["svc.local"]}})", "application/json");
    });
    server.Get("/elsewhere/", html(R"(<link rel=manifest href="/elsewhere/m.json">)"));
    // The start_url names a different host from the one serving the manifest.
    server.Get("/elsewhere/m.json", [](httplib::Request const&, httplib::Response& res) {
        res.set_content(R"({"start_url":"http://other.test/"})", "application/json");
    });
    server.Get("/gone", [](httplib::Request const&, httplib::Response& res) { res.status = 404; });
    // 4 * 1024 * 1024 + 1 is 4194305 bytes, one more than 4 MiB.
    server.Get("/big", [](httplib::Request const&, httplib::Response& res) {
        res.set_content(std::string(4 * 1024 * 1024 + 1, ' '), "text/html");
    });
    // The byte E9 opens a three-byte sequence in UTF-8, but "<" follows, so the body is not valid
    // UTF-8.
    server.Get("/latin1", html("<p>caf\xe9</p>"));
    // Redirects to itself, so a client stops only at its own redirect limit.
    server.Get("/loop", [](httplib::Request const&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    server.Get("/hugeicon.json", [](httplib::Request const&, httplib::Response& res) {
        res.set_content(R"({"icons":[{"src":"/huge.png"}]})", "application/json");
    });
    server.Get("/huge.png", [](httplib::Request const&, httplib::Response& res) {
        res.set_content(std::string(4 * 1024 * 1024 + 1, 'x'), "image/png");
    });
    // The manifest itself loads; /missing.png has no route here, so the failure comes at the icon
    // request.
    server.Get("/brokenicon.json", [](httplib::Request const&, httplib::Response& res) {
        res.set_content(R"({"icons":[{"src":"/missing.png","sizes":"48x48"}]})", "application/json");
    });
    // Three version parts, against two in app_manifest.
    server.Get("/old", [](httplib::Request const&, httplib::Response& res) {
        res.set_content(R"({"nimbrel":{"min_shell_version":"0.4.1"}})", "application/json");
    });
}

}
