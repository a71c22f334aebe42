// docs/api/openapi.yaml and the server's routes: every route served is
// documented, and every documented route is served.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "service/http/api.hpp"

namespace kelbra::service::http {
namespace {

std::set<std::string> documented() {
  std::ifstream in(KELBRA_OPENAPI_FILE);
  EXPECT_TRUE(in) << KELBRA_OPENAPI_FILE;
  const std::regex path(R"(^  (/\S*):\s*$)"), method(R"(^    (get|put|post|delete|patch|head|options):.*$)");
  std::set<std::string> out;
  std::string line, current;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, path)) {
      current = m[1];
    } else if (!line.empty() && line[0] != ' ') {
      current.clear();  // the next top-level key: paths are over
    } else if (!current.empty() && std::regex_match(line, m, method)) {
      std::string verb = m[1];
      for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.insert(verb + " " + current);
    }
  }
  return out;
}

TEST(OpenApiTest, EveryRouteServedIsDocumentedAndEveryDocumentedRouteIsServed) {
  std::set<std::string> served;
  for (const RouteInfo& r : routes()) served.insert(std::string(r.method) + " " + std::string(r.path));
  const std::set<std::string> doc = documented();
  for (const std::string& r : served) EXPECT_TRUE(doc.contains(r)) << r << " is served but not in openapi.yaml";
  for (const std::string& r : doc) EXPECT_TRUE(served.contains(r)) << r << " is in openapi.yaml but not served";
  EXPECT_GE(doc.size(), 20u);  // the scan found the document's paths at all
}

// Each route's least role as the document gives it (x-kelbra-role), and
// whether it documents the 403 of a role that does not cover it.
struct Documented {
  std::string role;
  bool forbidden = false;
};

std::map<std::string, Documented> rights_documented() {
  std::ifstream in(KELBRA_OPENAPI_FILE);
  const std::regex path(R"(^  (/\S*):\s*$)"), method(R"(^    (get|put|post|delete):.*$)"),
      role(R"(^      x-kelbra-role: (\w+)\s*$)"), forbidden(R"(^        "403": .*$)");
  std::map<std::string, Documented> out;
  std::string line, current, route;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, path)) {
      current = m[1];
    } else if (!line.empty() && line[0] != ' ') {
      current.clear();
    } else if (!current.empty() && std::regex_match(line, m, method)) {
      std::string verb = m[1];
      for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      route = verb + " " + current;
    } else if (!route.empty() && std::regex_match(line, m, role)) {
      out[route].role = m[1];
    } else if (!route.empty() && std::regex_match(line, forbidden)) {
      out[route].forbidden = true;
    }
  }
  return out;
}

TEST(OpenApiTest, EveryRouteDocumentsItsLeastRoleAndTheRefusalOfOthers) {
  const auto doc = rights_documented();
  for (const RouteInfo& r : routes()) {
    const std::string route = std::string(r.method) + " " + std::string(r.path);
    const auto d = doc.find(route);
    ASSERT_NE(d, doc.end()) << route;
    EXPECT_EQ(d->second.role, r.least ? name_of(*r.least) : "none") << route << ": x-kelbra-role in openapi.yaml";
    // Those without a token refuse peers not on this computer with 403.
    EXPECT_TRUE(d->second.forbidden) << route << " documents no 403";
  }
}

// The document describes the build it ships with: the version /v1/service
// answers is the project's.
TEST(OpenApiTest, TheDocumentsVersionIsTheBuildsVersion) {
  std::ifstream in(KELBRA_OPENAPI_FILE);
  const std::regex version(R"re(^  version: "?([^"\s]+)"?\s*$)re");
  std::string line, found;
  std::smatch m;
  while (std::getline(in, line) && line != "paths:")
    if (std::regex_match(line, m, version)) found = m[1];
  EXPECT_EQ(found, KELBRA_PROJECT_VERSION) << "info.version in openapi.yaml";
}

// Clients are generated from the document: each route has an operationId of
// its own.
TEST(OpenApiTest, EveryRouteHasAnOperationIdOfItsOwn) {
  std::ifstream in(KELBRA_OPENAPI_FILE);
  const std::regex path(R"(^  (/\S*):\s*$)"), method(R"(^    (get|put|post|delete):.*$)"),
      operation(R"(^      operationId: (\w+)\s*$)");
  std::map<std::string, std::string> id_of;  // route -> operationId
  std::map<std::string, int> uses;
  std::string line, current, route;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, path)) {
      current = m[1];
    } else if (!line.empty() && line[0] != ' ') {
      current.clear();
    } else if (!current.empty() && std::regex_match(line, m, method)) {
      std::string verb = m[1];
      for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      route = verb + " " + current;
    } else if (!route.empty() && std::regex_match(line, m, operation)) {
      id_of[route] = m[1];
      ++uses[m[1]];
    }
  }
  for (const RouteInfo& r : routes()) {
    const std::string route = std::string(r.method) + " " + std::string(r.path);
    ASSERT_TRUE(id_of.contains(route)) << route << " has no operationId";
    EXPECT_EQ(uses[id_of[route]], 1) << id_of[route] << " names more than one route";
  }
}

}  // namespace
}  // namespace kelbra::service::http
