// A file manager server for working on the web front end and for its browser
// tests: opens (or creates) a database with an administrator "admin" whose
// password is given, serves every route on 127.0.0.1 at a free port (written
// to the port file), and delivers the front end from the given directory.
//
//   corvelle-fm-dev-server DB ROOT PORTFILE PASSWORD FRONTEND_DIR [SERVICE_TYPE]
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "Process/filemanager/http/handler.h"
#include "Process/filemanager/http/server.h"
#include "Process/filemanager/thumbs/thumbs.h"
#include "Process/vantor/instance.h"
#include "common/paths.h"

using namespace corvelle;
using namespace corvelle::fm;

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: %s DB ROOT PORTFILE PASSWORD FRONTEND_DIR [SERVICE_TYPE]\n",
                     argv[0]);
        return 2;
    }
    int64_t type = argc == 7 ? std::strtoll(argv[6], nullptr, 10) : 7;
    auto db = storage::Database::open(argv[1]);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().message().c_str());
        return 1;
    }
    auto store = storage::NewStorage(*db);
    if (!store) {
        std::fprintf(stderr, "%s\n", store.error().message().c_str());
        return 1;
    }
    std::filesystem::create_directories(argv[2]);
    std::string root = std::filesystem::absolute(argv[2]).string();
    if (!store->Settings->Get()) {
        settings::Settings s;
        auto key = settings::GenerateKey();
        if (!key) {
            std::fprintf(stderr, "%s\n", key.error().message().c_str());
            return 1;
        }
        s.Key = *key;
        s.Defaults.Locale = "zh-cn";
        s.Defaults.ViewMode = "list";
        s.Defaults.Scope = ".";
        if (auto saved = store->Settings->Save(s); !saved) {
            std::fprintf(stderr, "%s\n", saved.error().message().c_str());
            return 1;
        }
    }
    if (!store->Users->Get(root, std::string_view("admin"))) {
        users::User admin;
        admin.Username = "admin";
        auto hash = users::HashPwd(argv[4]);
        if (!hash) {
            std::fprintf(stderr, "%s\n", hash.error().message().c_str());
            return 1;
        }
        admin.Password = *hash;
        admin.Scope = ".";
        admin.Locale = "en";
        admin.ViewMode = "list";
        admin.Perm = {true, true, true, true, true, true, true, true};
        admin.Commands = {"^ls$", "^echo$", "^pwd$"};
        if (auto saved = store->Users->Save(admin); !saved) {
            std::fprintf(stderr, "%s\n", saved.error().message().c_str());
            return 1;
        }
    }
    auto env = std::make_shared<fm::http::Environment>();
    env->store = *store;
    env->server.Root = root;  // as Process has it
    env->frontendDir = std::filesystem::absolute(argv[5]).string();
    // Beside the database, as Process keeps it.
    env->thumbs = std::make_shared<thumbs::Thumbnails>(
        thumbs::Options{.dir = std::string(argv[1]) + ".thumbs"});
    // The service record as Process would have fetched it from the cloud.
    vantor_utils::Service service;
    service.Id = 1;
    service.Name = "Dev files";
    service.ServiceTypeId = type;
    service.Subdomain = "dev";
    service.Started = 1;
    vantor::SetInstance("devmachine", root, service);
    env->node = vantor::InstanceNode();
    auto handler = fm::http::NewHandler(env);
    if (!handler) {
        std::fprintf(stderr, "%s\n", handler.error().message().c_str());
        return 1;
    }
    boost::asio::io_context io(1);
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    (void)writeFile(argv[3], std::to_string(acceptor.local_endpoint().port()), 0644);
    fm::http::Server server(std::move(acceptor), handler->handler, {}, handler->quick);
    server.start([&](Error) { io.stop(); });
    io.run();
}
