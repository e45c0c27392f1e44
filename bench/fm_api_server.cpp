// A file manager HTTP core on its own, for benchmarks: opens (or creates) a
// database with an administrator "admin" whose password is given, and serves
// the routes on 127.0.0.1 at a free port, written to the port file.
//
//   corvelle-bench-fm-server DB ROOT PORTFILE PASSWORD
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "Process/filemanager/http/handler.h"
#include "Process/filemanager/http/server.h"
#include "common/paths.h"

using namespace corvelle;
using namespace corvelle::fm;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s DB ROOT PORTFILE PASSWORD\n", argv[0]);
        return 2;
    }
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
    if (!store->Settings->Get()) {
        settings::Settings s;
        s.Key = *settings::GenerateKey();
        (void)store->Settings->Save(s);
    }
    if (!store->Users->Get(argv[2], std::string_view("admin"))) {
        users::User admin;
        admin.Username = "admin";
        admin.Password = *users::HashPwd(argv[4]);
        admin.Scope = ".";
        admin.Perm.Admin = true;
        admin.Perm.Download = true;
        admin.Perm.Share = true;
        (void)store->Users->Save(admin);
    }
    std::filesystem::create_directories(argv[2]);
    auto env = std::make_shared<fm::http::Environment>();
    env->store = *store;
    env->server.Root = std::filesystem::absolute(argv[2]).string();  // as Process has it
    cloud::Service record;
    record.Id = 1;
    record.Name = "bench";
    record.ServiceTypeId = 7;
    env->node =
        std::make_shared<fm::http::FixedServiceNode>(record, std::vector<std::string>{"bench"});
    auto handler = fm::http::NewHandler(env);
    boost::asio::io_context io(1);
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    (void)writeFile(argv[3], std::to_string(acceptor.local_endpoint().port()), 0644);
    fm::http::Server server(std::move(acceptor), handler->handler, {}, handler->quick);
    server.start([&](Error) { io.stop(); });
    io.run();
}
