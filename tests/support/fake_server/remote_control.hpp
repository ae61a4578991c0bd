#pragma once
// Routes for a test that drives the fake from outside its process (the standalone fake_server
// program behind the real program): the browser's side of the sign-in, replies scripted over
// HTTP, and the request log.
//
//   GET    /auth/auth0/initiate-login  the sign-in page (sign_in_page): a form that approves it
//   POST   /auth/auth0/approve?pid=ID  finishes that sign-in with a fresh authorization code and
//                                      redirects (302) to the redirect_uri the page was given
//   GET    /auth/auth0/callback        the page the browser lands on afterwards
//   POST   /__fake/replies             scripts a reply (JSON body, see below); 200 {"ok":true}
//   DELETE /__fake/replies             clear_scripts
//   POST   /__fake/gates               opens a gate ({"gate": "geo"}): replies held for it answer
//   GET    /__fake/gates?gate=NAME     {"held": n}, the requests waiting at that gate now
//   GET    /__fake/requests            the request log without the /__fake/ requests:
//                                      [{"method","path","target","headers":[[name,value]...],"body",
//                                        "parts":[{"name","filename","contentType","contentHex"}...]}]
//
// A scripted reply: {"method": "GET", "path": "/api/geo", "status": 200, "body": "",
// "contentType": "application/json", "delayMs": 0, "hang": false, "hold": "", "fixed": false}; only
// method and path are required; "hold": "NAME" waits until the gate NAME is opened; "fixed": true
// sets the path's fixed reply, otherwise it is queued.

#include <optional>
#include <string>

#include "fake_server.hpp"

namespace vantrel::fake_server {

// The HTML of the sign-in page for this visit of GET /auth/auth0/initiate-login.
std::string sign_in_page(const RecordedRequest& req);

// The answer of one of the routes above, or none for another path.
std::optional<Reply> remote_control_route(FakeServer& server, const RecordedRequest& req);

}  // namespace vantrel::fake_server
