/*
 * Checks what the hub client sends and how it reads the answers, against an emulator serving files
 * from a local folder. A test adds files to its own repository, sets rules that bend the
 * emulator's answers, calls a new client and then looks in the emulator's log for the requests
 * that arrived. The emulator is shared between tests, so rules and log have to be reset around
 * them. Failed transfers surface as HubClientError from listings but as URLError from HEAD
 * requests and file metadata.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "hub/hub.h"
#include "hub/hub_api.h"
#include "hub_emulator.h"
#include "hub_test_support.h"

namespace hub {
namespace {

using testing::HubEmulator;
using testing::TemporaryFolder;

// A client of the emulator; each test gets its own repository under a unique id.
class RequestsTest : public ::testing::Test {
 protected:
  // The log is emptied as well as the rules because tests count requests by fragments as broad as
  // "/resolve/", which requests of earlier tests would match too.
  RequestsTest() {
    hub.setRules("[]");
    hub.clearLog();
  }
  ~RequestsTest() override { hub.setRules("[]"); }

  // Fixes the endpoint, download folder and online mode, so that the machine's surroundings do not
  // choose them. No token and an empty token are different inputs here, and a test below relies on
  // that.
  HubApi client(std::optional<std::string> token = std::nullopt) const {
    HubApiOptions options;
    options.downloadBase = folder.path();
    options.endpoint = hub.endpoint();
    options.hubToken = std::move(token);
    options.useOfflineMode = false;
    return HubApi(options);
  }
  // "owner/<test name>"
  std::string repoId() const {
    // current_test_info() is null while no test runs, so this can be called only from within one.
    return std::string("owner/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // The type doubles as the top folder of the emulator's tree, as in "models/owner/<test
  // name>/a.json". The content follows from the name, and the metadata test relies on its length.
  void addFiles(const std::vector<std::string>& names, const std::string& type = "models") const {
    for (const auto& name : names)
      hub.addFile(type + "/" + repoId() + "/" + name, "content of " + name);
  }
  // Fits models only: the path of a dataset has "/datasets" before the repository id.
  std::string resolveUrl(const std::string& file) const {
    return hub.endpoint() + "/" + repoId() + "/resolve/main/" + file;
  }

  HubEmulator& hub = HubEmulator::shared();
  TemporaryFolder folder;
  // Keeps a token set on the developer's machine out of the tests that expect no Authorization
  // header.
  testing::ScopedEnvironment noToken{"MH_TOKEN", std::nullopt};
};

TEST_F(RequestsTest, ListingKeepsOrderWithoutGlobsAndNamesEachMatchOnce) {
  addFiles({"a.json", "config.json", "sub/deep/model.bin"});
  const auto api = client();
  EXPECT_EQ(api.getFilenames(Repo{repoId(), RepoType::models}, "main", {}),
            (std::vector<std::string>{"a.json", "config.json", "sub/deep/model.bin"}));
  // "config.json" fits both globs but counts once, which with "a.json" makes 2.
  EXPECT_EQ(api.getFilenames(repoId(), std::vector<std::string>{"config.json", "*.json"}).size(),
            2u);
  // The star also matches across slashes, here "sub/deep".
  EXPECT_EQ(api.getFilenames(repoId(), "*/model.bin"),
            (std::vector<std::string>{"sub/deep/model.bin"}));
  // One request for each of the three calls above: a listing is fetched anew, not kept from the
  // call before.
  EXPECT_EQ(hub.requests("/api/models/" + repoId() + "/revision/main").size(), 3u);
}

TEST_F(RequestsTest, ListingFailuresFollowTheStatusRules) {
  try {
    client().getFilenames(Repo{"owner/missing", RepoType::models}, "main", {});
    FAIL();
  } catch (const HubClientError& error) {
    // The repository is named, not the revision the listing's URL ends in.
    EXPECT_EQ(error.kind(), HubClientError::Kind::resourceNotFound);
    EXPECT_EQ(std::string(error.what()),
              "Resource not found: no repository owner/missing (models, revision main) on " +
                  hub.endpoint());
  }
  struct Case {
    int status;
    HubClientError::Kind kind;
  };
  // A 304 is an error for a listing, although a HEAD request accepts it as an answer.
  for (const Case& c : {Case{401, HubClientError::Kind::authorizationRequired},
                        Case{403, HubClientError::Kind::authorizationRequired},
                        Case{500, HubClientError::Kind::httpStatusCode},
                        Case{304, HubClientError::Kind::httpStatusCode}}) {
    hub.setRules(R"([{"match": "/api/", "status": )" + std::to_string(c.status) + "}]");
    try {
      client().getFilenames(repoId(), std::vector<std::string>{});
      FAIL() << c.status;
    } catch (const HubClientError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.status;
    }
  }
}

// A listing of another shape, or nested without end, is refused in this client's words
// (never the JSON library's), and the nesting is refused while it is read.
TEST_F(RequestsTest, MalformedListingsAreRefusedInTheClientsWords) {
  struct Case {
    std::string body;
    std::string why;
  };
  // The brackets are closed again in the bodies below, so those are valid JSON and depth is the
  // only ground for refusing them.
  constexpr std::size_t kDepth = 100000;
  // Entries are counted from 1, so the bad second element is "entry 2". The last body breaks off
  // after 14 characters, and the error is placed at byte 15, one past its end.
  const std::vector<Case> cases = {
      {std::string(kDepth, '[') + std::string(kDepth, ']'), "it nests deeper than 64 levels"},
      {"{\"siblings\": " + std::string(kDepth, '[') + std::string(kDepth, ']') + "}",
       "it nests deeper than 64 levels"},
      {R"({"no_siblings": []})", R"(it holds no "siblings" list)"},
      {R"({"siblings": {}})", R"(it holds no "siblings" list)"},
      {R"([1])", R"(it holds no "siblings" list)"},
      {R"({"siblings": [{"rfilename": "a"}, 1]})", R"(entry 2 has no "rfilename" text)"},
      {R"({"siblings": [{"rfilename": 7}]})", R"(entry 1 has no "rfilename" text)"},
      {R"({"siblings": [)", "it is not JSON (byte 15)"},
  };
  for (const Case& c : cases) {
    // The body is itself JSON text inside a JSON rule; dump() quotes and escapes it so that it
    // arrives as a plain string.
    hub.setRules(R"([{"match": "/api/", "body": )" + nlohmann::json(c.body).dump() + "}]");
    try {
      client().getFilenames(repoId(), std::vector<std::string>{});
      // Unlike FAIL, this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << c.why << ": nothing thrown";
    } catch (const HubClientError& error) {
      EXPECT_EQ(error.kind(), HubClientError::Kind::parseError) << c.why;
      EXPECT_EQ(std::string(error.what()), "Parse error: The file listing of " + repoId() +
                                               " (revision main) is malformed: " + c.why);
    } catch (const std::exception& error) {
      // Catches other exception types, such as the JSON library's own, so that they are reported
      // with their case instead of ending the loop.
      ADD_FAILURE() << c.why << ": " << error.what();
    }
  }
}

TEST_F(RequestsTest, TransferFailuresOfGetAreDownloadErrors) {
  HubApiOptions options;
  // Nothing is expected to listen on loopback port 1, so the connection fails without any outside
  // network.
  options.endpoint = "http://127.0.0.1:1";
  try {
    HubApi(options).getFilenames(repoId(), std::vector<std::string>{});
    FAIL();
  } catch (const HubClientError& error) {
    EXPECT_EQ(error.kind(), HubClientError::Kind::downloadError);
    // The hub that could not be reached is named, and the cause kept for callers.
    EXPECT_NE(std::string(error.what()).find("http://127.0.0.1:1/api/"), std::string::npos)
        << error.what();
    ASSERT_TRUE(error.urlError());
    EXPECT_EQ(error.urlError()->code(), URLError::Code::cannotConnectToHost);
  }
  options.endpoint = "not a url";
  EXPECT_THROW(HubApi(options).getFilenames(repoId(), std::vector<std::string>{}), HubClientError);
}

// A listing that never ends is refused at the in-memory bound, by a message that names the
// answer and the bound, instead of growing until the process is killed.
TEST_F(RequestsTest, AnEndlessListingIsRefusedAtTheBodyBound) {
  // The prefix opens the list and the same valid entry then repeats without end. The text never
  // turns malformed, so only its size can stop the read.
  hub.setRules(
      R"([{"match": "/api/", "endless": {"prefix": "{\"siblings\": [", "repeat": "{\"rfilename\": \"a\"}, "}}])");
  try {
    client().getFilenames(repoId(), std::vector<std::string>{});
    FAIL();
  } catch (const HubClientError& error) {
    EXPECT_EQ(error.kind(), HubClientError::Kind::downloadError);
    EXPECT_EQ(std::string(error.what()),
              "Download failed: The answer from " + hub.endpoint() + "/api/models/" + repoId() +
                  "/revision/main was refused: its body passed 32 MiB, the most this client reads "
                  "into memory");
  }
}

// Header fields past the bound, in one giant line (which libcurl refuses by itself) or in
// many lines, end GET and HEAD alike with a message naming the answer and the bound.
TEST_F(RequestsTest, HugeHeaderFieldsAreRefusedByName) {
  addFiles({"f.bin"});
  const std::string refused =
      " was refused: its header fields passed 64 KiB, the most this "
      "client reads";
  // Both forms must pass 64 KiB, or 65536 bytes. The first does so with one huge line, the second
  // with 2000 lines, for which about 33 bytes each are enough.
  for (const std::string rule : {R"("header_line": 20971520)", R"("header_lines": 2000)"}) {
    hub.setRules(R"([{"match": "/", )" + rule + "}]");
    try {
      client().getFilenames(repoId(), std::vector<std::string>{});
      FAIL() << rule;
    } catch (const HubClientError& error) {
      EXPECT_EQ(std::string(error.what()), "Download failed: The answer from " + hub.endpoint() +
                                               "/api/models/" + repoId() + "/revision/main" +
                                               refused)
          << rule;
    }
    try {
      // The same refusal takes another form here: the listing wraps it in a HubClientError that
      // begins "Download failed: ", while the metadata call lets the URLError through with its
      // code.
      client().getFileMetadata(resolveUrl("f.bin"));
      FAIL() << rule;
    } catch (const URLError& error) {
      EXPECT_EQ(error.code(), URLError::Code::dataLengthExceedsMaximum) << rule;
      EXPECT_EQ(std::string(error.what()), "The answer from " + resolveUrl("f.bin") + refused)
          << rule;
    }
  }
}

TEST_F(RequestsTest, TheTokenGoesOnlyToTheHub) {
  addFiles({"f.bin"});
  hub.setRules(R"([{"match": "/resolve/", "redirect": "absolute"}])");
  const auto response = client("secret").httpGet(resolveUrl("f.bin"));
  EXPECT_EQ(response.body, "content of f.bin");
  // The log is searched by path fragment: the first request shows up under "/resolve/" and the
  // redirected one under "/_storage/".
  const auto first = hub.requests("/resolve/");
  const auto storage = hub.requests("/_storage/");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_EQ(first[0]["headers"]["Authorization"], "Bearer secret");
  // The GET follows the redirect and gets the content, but the token must stay behind when the
  // target is not the hub's own address.
  EXPECT_FALSE(storage[0]["headers"].contains("Authorization"));
}

TEST_F(RequestsTest, AnEmptyOrMissingTokenSendsNoAuthorization) {
  hub.clearLog();
  EXPECT_THROW(client().whoami(), HubClientError);  // no token: no request at all
  EXPECT_TRUE(hub.log().empty());
  try {
    // An empty token counts as given, so the request does go out, only without the header. The
    // error then comes from the hub's answer, not from a check made beforehand.
    client("").whoami();
    FAIL();
  } catch (const HubClientError& error) {
    EXPECT_EQ(error.kind(), HubClientError::Kind::authorizationRequired);
  }
  const auto sent = hub.requests("/api/whoami-v2");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0]["headers"].contains("Authorization"));
}

TEST_F(RequestsTest, WhoamiReadsTheAccount) {
  EXPECT_EQ(client("emulator-token").whoami()["name"].string(), "emulated-user");
  // The static form takes no endpoint, so the variable leads it to the emulator. The token passed
  // as an argument has to win over the one in MH_TOKEN.
  testing::ScopedEnvironment endpoint("MH_ENDPOINT", hub.endpoint());
  testing::ScopedEnvironment otherToken("MH_TOKEN", "not-this-one");
  EXPECT_EQ(Hub::whoami("emulator-token")["type"].string(), "user");
}

TEST_F(RequestsTest, HeadFollowsRelativeRedirectsOnTheFirstUrlOnly) {
  addFiles({"f.bin"});
  hub.setRules(R"([{"match": "/resolve/", "redirect": "relative"}])");
  const auto response = client("t").httpHead(resolveUrl("f.bin"));
  EXPECT_EQ(response.statusCode, 200);
  const auto followed = hub.requests("/_rel/");
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0]["method"], "HEAD");
  // A relative target stays on the same host, so the token goes along with the second request.
  EXPECT_EQ(followed[0]["headers"]["Authorization"], "Bearer t");
  EXPECT_EQ(followed[0]["headers"]["Accept-Encoding"], "identity");
  EXPECT_NE(followed[0]["path"].get<std::string>().find("?via=relative"), std::string::npos);
  // These are headers of the request, not of an answer: the client sends the resolved target along
  // as a Location field.
  EXPECT_EQ(followed[0]["headers"]["Location"],
            hub.endpoint() + followed[0]["path"].get<std::string>());

  // An absolute redirect is handed back as the 302 itself, and storage sees no request.
  hub.setRules(R"([{"match": "/resolve/", "redirect": "absolute"}])");
  const auto absolute = client("t").httpHead(resolveUrl("f.bin"));
  EXPECT_EQ(absolute.statusCode, 302);
  EXPECT_TRUE(hub.requests("/_storage/").empty());
}

TEST_F(RequestsTest, RelativeHeadRedirectsAreCapped) {
  // The path redirects to itself, so only the client's own cap can end the chain.
  hub.setRules(R"([{"match": "/loop", "status": 307, "headers": {"Location": "/loop"}}])");
  try {
    client().httpHead(hub.endpoint() + "/loop");
    FAIL();
  } catch (const URLError& error) {
    EXPECT_EQ(error.code(), URLError::Code::tooManyRedirects);
  }
  // The first request is not a redirect, hence the 1 on top of the cap. The error comes at the
  // next redirect, before another request is sent.
  EXPECT_EQ(hub.requests("/loop").size(), static_cast<std::size_t>(HubApi::kMaxHeadRedirects + 1));
}

TEST_F(RequestsTest, HeadStatusRules) {
  hub.setRules(R"([{"match": "/x", "status": 404}])");
  try {
    // The message names only the last segment of the path, "x" out of "/a/b/x".
    client().httpHead(hub.endpoint() + "/a/b/x");
    FAIL();
  } catch (const HubClientError& error) {
    EXPECT_STREQ(error.what(), "File not found: x");
  }
  hub.setRules(R"([{"match": "/x", "status": 304}])");
  EXPECT_EQ(client().httpHead(hub.endpoint() + "/x").statusCode, 304);
  // A failed connection keeps its URLError type here, where a listing would wrap it.
  EXPECT_THROW(client().httpHead("http://127.0.0.1:1/x"), URLError);
}

TEST_F(RequestsTest, MetadataReadsTheHubHeaders) {
  addFiles({"f.bin"});
  const auto metadata = client().getFileMetadata(resolveUrl("f.bin"));
  EXPECT_EQ(metadata.commitHash->size(), 40u);
  EXPECT_EQ(metadata.etag, HubApi::computeFileHash(hub.root() / "models" / repoId() / "f.bin"));
  // "content of " is 11 bytes and "f.bin" 5, which makes 16.
  EXPECT_EQ(metadata.size, 16);
  EXPECT_EQ(metadata.location, resolveUrl("f.bin"));
  EXPECT_FALSE(metadata.xetFileData);

  hub.setRules(R"([{"match": "/resolve/", "redirect": "absolute"}])");
  const auto redirected = client().getFileMetadata(resolveUrl("f.bin"));
  // The location is now the redirect's target. HEAD does not follow it, so size and etag have to
  // come from the headers of the redirect answer.
  EXPECT_NE(redirected.location.find("http://localhost:"), std::string::npos);
  EXPECT_EQ(redirected.size, 16);
  EXPECT_EQ(redirected.etag, metadata.etag);
}

TEST_F(RequestsTest, MetadataHeaderForms) {
  addFiles({"f.bin"});
  struct Case {
    std::string headers;
    std::optional<std::string> etag;
    std::optional<std::int64_t> size;
  };
  // Quotes and the weak mark are stripped, so W/"abc" becomes abc, and the linked headers win over
  // the plain ones. A size may carry a plus sign, but a negative, partly numeric, spaced or empty
  // one gives no size. Neither does the 20-digit value, which is past the largest 64-bit integer.
  const Case cases[] = {
      {R"({"ETag": "W/\"abc\"", "Content-Length": "1024"})", "abc", 1024},
      {R"({"ETag": "\"q\"", "X-Linked-Etag": "linked", "X-Linked-Size": "+7"})", "linked", 7},
      {R"({"ETag": null, "X-Linked-Size": "-5"})", std::nullopt, std::nullopt},
      {R"({"ETag": "bare", "X-Linked-Size": "12a"})", "bare", std::nullopt},
      {R"({"X-Linked-Size": "1 2"})", std::nullopt, std::nullopt},
      {R"({"X-Linked-Size": ""})", std::nullopt, std::nullopt},
      {R"({"X-Linked-Size": "99999999999999999999"})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    hub.setRules(R"([{"match": "/resolve/", "headers": )" + c.headers + "}]");
    const auto metadata = client().getFileMetadata(resolveUrl("f.bin"));
    // The etag is compared only where the case names one, since some cases send rules for the size
    // alone.
    if (c.etag) {
      EXPECT_EQ(metadata.etag, c.etag) << c.headers;
    }
    EXPECT_EQ(metadata.size, c.size) << c.headers;
  }
}

TEST_F(RequestsTest, XetFactsNeedHashAndRoute) {
  addFiles({"f.bin"});
  // The hash alone is not enough: without a refresh route no xet data is reported.
  hub.setRules(R"([{"match": "/resolve/", "headers": {"x-xet-hash": "h1"}}])");
  EXPECT_FALSE(client().getFileMetadata(resolveUrl("f.bin")).xetFileData);
  // The default endpoint in the refresh route is rewritten to the configured one.
  hub.setRules(R"([{"match": "/resolve/", "headers": {"x-xet-hash": "h1", "Link": "<)" +
               std::string(HubApi::kDefaultEndpoint) +
               R"(/api/refresh>; rel=\"xet-auth\", <x>; rel=\"next\""}}])");
  // Of the two Link entries, the one whose rel is xet-auth supplies the route.
  const auto xet = client().getFileMetadata(resolveUrl("f.bin")).xetFileData;
  ASSERT_TRUE(xet);
  EXPECT_EQ(xet->fileHash, "h1");
  EXPECT_EQ(xet->refreshRoute, hub.endpoint() + "/api/refresh");
}

TEST_F(RequestsTest, LinkHeaderEntries) {
  struct Case {
    std::string link;
    std::optional<std::string> target;
  };
  // An entry without angle brackets is passed over and the search goes on to the next. The
  // relation may be unquoted and is matched by its beginning, so xet-authority is accepted for
  // xet-auth.
  const Case cases[] = {
      {R"(<https://a/x>; rel="xet-auth")", "https://a/x"},
      {R"(rel="xet-auth" no brackets, <https://b>; rel="xet-auth")", "https://b"},
      {R"(rel="xet-auth" no brackets)", std::nullopt},
      {R"(<https://c>; rel=xet-authority)", "https://c"},
      {R"(<https://d>; rel="next")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    HubApi::Response response;
    response.headers.add("link", c.link);
    EXPECT_EQ(getLinkURL(response, "xet-auth"), c.target) << c.link;
  }
}

TEST_F(RequestsTest, MetadataListingFormBuildsResolveUrls) {
  addFiles({"a.json", "b/c.json"}, "datasets");
  const Repo dataset{repoId(), RepoType::datasets};
  EXPECT_TRUE(
      client().getFileMetadata(dataset, "main", std::vector<std::string>{"*.none"}).empty());
  // When no name fits the globs, the listing is the only request and no file is asked for.
  EXPECT_TRUE(hub.requests("/resolve/").empty());
  hub.clearLog();
  const auto all = client().getFileMetadata(dataset, "refs/pr/1", std::vector<std::string>{});
  ASSERT_EQ(all.size(), 2u);
  const auto heads = hub.requests("/resolve/");
  ASSERT_EQ(heads.size(), 2u);
  // Slashes in the revision are escaped so that it stays one path segment, while those in the file
  // name are kept as folders. The requests follow the order of the listing.
  EXPECT_EQ(heads[0]["path"], "/datasets/" + repoId() + "/resolve/refs%2Fpr%2F1/a.json");
  EXPECT_EQ(heads[1]["path"], "/datasets/" + repoId() + "/resolve/refs%2Fpr%2F1/b/c.json");
}

}  // namespace
}  // namespace hub
