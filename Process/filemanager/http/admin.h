// Users and settings administration.
#pragma once

#include "Process/filemanager/http/handle.h"

namespace corvelle::fm::http {

Status usersGetHandler(ResponseWriter& w, Request& r, Data& d);     // withAdmin
Status userPostHandler(ResponseWriter& w, Request& r, Data& d);     // withAdmin
Status userGetHandler(ResponseWriter& w, Request& r, Data& d);      // withSelfOrAdmin
Status userPutHandler(ResponseWriter& w, Request& r, Data& d);      // withSelfOrAdmin
Status userDeleteHandler(ResponseWriter& w, Request& r, Data& d);   // withSelfOrAdmin
Status settingsGetHandler(ResponseWriter& w, Request& r, Data& d);  // withAdmin
Status settingsPutHandler(ResponseWriter& w, Request& r, Data& d);  // withAdmin

// "viewMode" -> "ViewMode": the first letter of every word upper-cased.
std::string titleCase(std::string_view text);

}  // namespace corvelle::fm::http
