// A fixture for tests of the route table over HTTP: a real database with the
// administrator "admin" (password adminpw), "bob" (bobpw, password locked)
// and "carol" (carolpw), all scoped to dir/files, and a running server with
// the full route table.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Process/filemanager/http/handler.h"
#include "Process/filemanager/http/test_server.h"
#include "Process/filemanager/storage/test_dir.h"
#include "common/http_client.h"

namespace corvelle::fm::http::testing {

using corvelle::http::Response;

// A derived fixture calls Api::SetUp first and then checks HasFatalFailure, because a failed
// ASSERT leaves only the function it stands in.
class Api : public ::testing::Test {
  protected:
    // The steps build on each other: database, store, settings, users, and the server last, so
    // that no request can meet a half-filled database.
    void SetUp() override {
        auto db = storage::Database::open(dir / "svc.db");
        ASSERT_TRUE(db) << db.error().message();
        auto store = storage::NewStorage(*db);
        ASSERT_TRUE(store) << store.error().message();
        auto env = std::make_shared<Environment>();
        env->store = *store;
        env->server.Root = dir / "files";
        std::filesystem::create_directories(env->server.Root);
        cloud::Service record;
        record.Id = 7;
        record.Name = "My files";
        record.ServiceTypeId = 7;
        env->node = std::make_shared<FixedServiceNode>(
            record, std::vector<std::string>{"srv", "docs.cloud"});

        settings::Settings s;
        s.Key = *settings::GenerateKey();
        s.Defaults.Locale = "en";
        ASSERT_TRUE(env->store.Settings->Save(s));
        key = s.Key;
        // Has to come before addUser, which reaches the store through this member and not through
        // the local variable of the same name.
        this->env = env;
        addUser("admin", "adminpw", true, false);
        addUser("bob", "bobpw", false, true);
        addUser("carol", "carolpw", false, false);
        auto handler = NewHandler(env);
        ASSERT_TRUE(handler);
        server = std::make_unique<RunningServer>(handler->handler, handler->quick);
    }

    // Only the hash of the password is stored. Permissions other than Admin keep their defaults,
    // so a test that needs more must update the user.
    void addUser(const std::string& name, const std::string& password, bool admin, bool lock) {
        users::User u;
        u.Username = name;
        u.Password = *users::HashPwd(password);
        u.Scope = ".";
        u.Locale = "en";
        u.ViewMode = "list";
        u.Perm.Admin = admin;
        u.LockPassword = lock;
        ASSERT_TRUE(storeOf().Users->Save(u)) << name;
    }
    storage::Storage& storeOf() { return env->store; }

    // The path goes into the URL unescaped, query included, so a test can send encoded dots. An
    // empty token sends no X-Auth header. A failed transfer is recorded, and an empty Response
    // lets the test run on.
    Response call(const std::string& method, const std::string& path, const std::string& token = "",
                  const std::string& body = "", std::vector<corvelle::http::Header> headers = {}) {
        corvelle::http::Request req{.method = method, .url = server->url() + path, .body = body};
        req.headers = std::move(headers);
        if (!token.empty())
            req.headers.emplace_back("X-Auth", token);
        auto r = client.perform(req);
        EXPECT_TRUE(r) << method << " " << path;
        return r ? *r : Response{};
    }
    // The body of the answer is the token itself, ready for call. The JSON is joined from plain
    // text, so names and passwords must not contain quotes or backslashes.
    std::string login(const std::string& user, const std::string& password) {
        auto r = call("POST", "/api/login", "",
                      R"({"username":")" + user + R"(","password":")" + password + R"("})");
        EXPECT_EQ(r.status, 200) << user;
        return r.body;
    }

    // Members are destroyed in reverse order, so the server stops before the environment and the
    // directory with the database go away.
    storage::TempDir dir;
    std::shared_ptr<Environment> env;
    std::string key;
    std::unique_ptr<RunningServer> server;
    corvelle::http::Client client;
};

}  // namespace corvelle::fm::http::testing
