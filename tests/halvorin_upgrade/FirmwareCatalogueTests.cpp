/*
 * Drives FirmwareDownloader and HttpDownload against local servers and checks what the user is
 * told, what is logged and which versions end up listed. Most tests go through fetch, which sends
 * one catalogue request and gathers the error, the versions and the log lines together. The
 * servers give good lists, malformed bodies, error statuses, redirects, broken, oversized or slow
 * transfers, and TLS. Later tests call HttpDownload directly to tell the outcomes of a request
 * apart. The last one runs itself again as a child process, so that a certificate made for the
 * test can be trusted there.
 */
#include "../support/DelayingRelay.h"
#include "../support/FirmwareServer.h"
#include "../support/RawHttpServer.h"
#include "../support/ScopedEnvironmentVariable.h"
#include "../support/ScratchFolder.h"
#include "../support/SilentServer.h"
#include "../support/TestHttpServer.h"
#include "../support/TestSupport.h"

#include <httplib.h>

#if ! JUCE_WINDOWS
 #include <unistd.h>
#endif

#include <halvorin_upgrade/halvorin_upgrade_internal.h>

using namespace HalvorinTest;
using Halvorin::DeviceID;
using Halvorin::FirmwareDownloader;
using Halvorin::HttpDownload;

namespace
{
    // Both have 64 hex digits, the length of a SHA-256 in text. They differ so that a test can
    // tell which of two entries a lookup returned.
    const std::string digestA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    const std::string digestB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

    struct Fetch
    {
        juce::String error;
        juce::StringArray versions;
        juce::StringArray log;
    };

    // The log capture has to exist before the request, or its messages would be missed. The
    // versions are read even when there was an error, because a list that breaks off in the middle
    // can leave its earlier entries behind.
    Fetch fetch (FirmwareDownloader& downloader, DeviceID model = DeviceID::HWID_CADENTOR, bool beta = false, bool alpha = false)
    {
        LogCapture log;
        Fetch result;
        result.error = downloader.setDeviceIDAndUpdateList (model, beta, alpha);
        result.versions = downloader.getFirmwareVersionList();
        result.log = log.messages();
        return result;
    }
}

TEST (FirmwareCatalogue, RequestAddressAndAValidList)
{
    TestHttpServer server;
    server.serve ("/", "FWLIST:2.1:" + digestA + ";2.0-beta:" + digestB + "\n");
    FirmwareDownloader downloader (server.getRootAddress());

    const auto result = fetch (downloader, DeviceID::HWID_CADENTOR, true, false);
    EXPECT_EQ (result.error, "");
    EXPECT_EQ (result.versions, (juce::StringArray { "2.1", "2.0-beta" }));
    EXPECT_TRUE (downloader.isFirmwareListReady());

    // Only the addresses matter for these three requests, so their results are dropped. A flag
    // that is false is left out of the query instead of being sent as 0, and beta stands before
    // alpha when both are set.
    fetch (downloader, DeviceID::HWID_ZINDA_II, true, true);
    fetch (downloader, DeviceID::HWID_ZINDA_II, false, true);
    fetch (downloader);
    EXPECT_EQ (server.getRequestTargets(), (std::vector<std::string> { "/?deviceid=1&beta=1", "/?deviceid=16&beta=1&alpha=1",
                                                                       "/?deviceid=16&alpha=1", "/?deviceid=1" }));
    EXPECT_EQ (FirmwareDownloader::getDefaultServerRootAddress(), juce::String ("https://") + HALVORIN_FIRMWARE_SERVER_HOST + "/");
}

TEST (FirmwareCatalogue, BodyGrammar)
{
    // The separating colon is part of a and b. So a.substr (0, 64) below is the colon and 63
    // digits, one short of a digest, and a + "0" is one digit too long.
    const std::string a = ":" + digestA, b = ":" + digestB;
    const std::string upperDigest = juce::String (digestA).toUpperCase().toStdString();
    // A bare header is a proper answer that offers nothing (none), and the user is told there is
    // no firmware. With so much as a newline after it, the body is malformed (invalid).
    enum Outcome { listed, invalid, none };

    // For an invalid body, versions holds what was read before the fault: "2.1;;2.0" still leaves
    // 2.1 listed, while a fault in the first entry leaves nothing.
    struct Row { std::string body; Outcome outcome; juce::StringArray versions; };

    const Row rows[] = {
        { "FWLIST:", none, {} },
        { "FWLIST:\n", invalid, {} },
        { "FWLIST:2.1" + a + "\r\n", listed, { "2.1" } },
        { "FWLIST: 2.1 " + a + " ;\n\t2.0" + b + "\n", listed, { "2.1", "2.0" } },
        { "FWLIST:2.1" + a + ";", invalid, { "2.1" } },
        { "FWLIST:2.1" + a + ";;2.0" + b, invalid, { "2.1" } },
        { "FWLIST:;2.1" + a, invalid, {} },
        { "FWLIST:2.1" + a.substr (0, 64), invalid, {} },
        { "FWLIST:2.1" + a + "0", invalid, {} },
        { "FWLIST:2.1:" + digestA.substr (0, 63) + "g", invalid, {} },
        { "FWLIST:2.1.0" + a, invalid, {} },
        { "FWLIST:02.1" + a, invalid, {} },
        { "FWLIST:2.1" + a + ":extra", invalid, {} },
        { "FWLIST:1.0" + a + ";1.1-beta" + a + ";1.1" + a + ";2.0-alpha" + a, listed, { "2.0-alpha", "1.1", "1.1-beta", "1.0" } },
        { "FWLIST:2.1-BETA:" + upperDigest, listed, { "2.1-beta" } },
        { " FWLIST:2.1" + a, invalid, {} },
        { "fwlist:2.1" + a, invalid, {} },
        // The whole body counts: a NUL must not end it early.
        { "FWLIST:2.1" + a + std::string (1, '\0') + ";junk", invalid, {} },
        { "FWLIST:2.1" + a + std::string (1, '\0'), invalid, {} },
        { std::string (1, '\0') + "FWLIST:2.1" + a, invalid, {} },
        // Bytes that are no UTF-8 (a sequence cut short at the end of the body
        // made the framework read past it) are no catalogue either.
        { "FWLIST:2.1" + a + "\xff", invalid, {} },
        { "FWLIST:2.1" + a + ";2.0:\xe2\x82", invalid, {} },
        { "\xc3" "FWLIST:2.1" + a, invalid, {} },
    };

    TestHttpServer server;
    // The handler holds a reference to this string, so each row sets it before its request goes
    // out. One downloader serves the whole table, which also shows that a new answer replaces the
    // list of the row before.
    std::string current;
    server.handle ("/", [&current] (const httplib::Request&, httplib::Response& response) { response.set_content (current, "text/plain"); });
    FirmwareDownloader downloader (server.getRootAddress());
    const auto address = server.getRootAddress() + "?deviceid=1";

    for (const auto& row : rows)
    {
        current = row.body;
        const auto result = fetch (downloader);

        switch (row.outcome)
        {
            case listed:
                EXPECT_EQ (result.error, "") << row.body;
                break;
            case none:
                EXPECT_EQ (result.error, "There seems to be no firmware available for your device Cadentor - please contact support");
                EXPECT_EQ (result.log, juce::StringArray { "No firmware versions found for device Cadentor from '" + address + "'" });
                break;
            case invalid:
                EXPECT_EQ (result.error, "The list downloaded from " + address
                                             + " was invalid (status code: 200) - please try again and contact support") << row.body;
                // A body with the right header gets a fixed log line. Any other is logged with a
                // quote of how it begins, which differs from row to row, so only the text up to
                // the quote is compared.
                if (row.body.rfind ("FWLIST:", 0) == 0)
                    EXPECT_EQ (result.log, juce::StringArray { "Invalid firmware list format from '" + address + "'" }) << row.body;
                else
                    EXPECT_TRUE (result.log[0].startsWith ("Invalid firmware list format from '" + address
                                                           + "', does not start with FWLIST: (but with '")) << row.body;
                break;
        }

        // Being ready follows from having entries and not from the absence of an error: the row
        // that ends in a stray ";" reports an invalid list, yet 2.1 is listed and the downloader
        // counts as ready.
        EXPECT_EQ (result.versions, row.versions) << row.body;
        EXPECT_EQ (downloader.isFirmwareListReady(), ! row.versions.isEmpty()) << row.body;
    }

    // The reading on its own, as a fuzzer drives it: an empty body (which the
    // download refuses first) is no catalogue and reads nothing.
    FirmwareDownloader::FirmwareList list;
    // Set to something beforehand, so that finding it empty afterwards proves the call wrote to
    // it.
    juce::String start = "x";
    EXPECT_EQ (FirmwareDownloader::readCatalogueBody ({}, list, start), FirmwareDownloader::CatalogueBody::notACatalogue);
    EXPECT_EQ (start, "");
}

TEST (FirmwareCatalogue, LookupsAndDuplicates)
{
    FirmwareDownloader::FirmwareList list;
    // initFromStr takes the entries without the FWLIST: header. Version 2.1 comes twice with
    // different digests, and the beta is written in capitals.
    ASSERT_TRUE (list.initFromStr ("2.1:" + digestA + ";2.1-BETA:" + digestA + ";2.1:" + digestB + ";2.2-alpha:" + digestB));

    // The newest version comes first, and a release stands before its own beta. Both entries for
    // 2.1 stay in the list, so a duplicate is neither merged nor an error.
    EXPECT_EQ (list.getVersionList(), (juce::StringArray { "2.2-alpha", "2.1", "2.1", "2.1-beta" }));
    EXPECT_EQ (list["2.1"].sha256, juce::String (digestA)); // the one listed first
    EXPECT_TRUE (list.isVersionInList ("2.1-beta"));
    // The suffix was turned to lower case on reading, but the text looked up is not, so a caller
    // must ask for the version as the list spells it.
    EXPECT_FALSE (list.isVersionInList ("2.1-BETA"));

    // Looking up an unknown version does not fail; it gives an entry whose version is invalid and
    // whose digest is empty. Callers have to check for that before they use it.
    const auto missing = list["3.0"];
    EXPECT_FALSE (missing.version.isValid());
    EXPECT_EQ (missing.sha256, "");
}

TEST (FirmwareCatalogue, ServerAndTransferFailures)
{
    TestHttpServer server;
    const std::string valid = "FWLIST:2.1:" + digestA;
    // One path gives three answers, chosen by the query flags that fetch sends: beta leads to a
    // 404 page, alpha to a 204, which has no body, and neither to a valid list.
    server.handle ("/", [valid] (const httplib::Request& request, httplib::Response& response)
    {
        if (request.has_param ("beta"))
        {
            response.status = 404;
            response.set_content ("<html>Not found</html>", "text/html");
        }
        else if (request.has_param ("alpha"))
        {
            response.status = 204;
        }
        else
        {
            response.set_content (valid, "text/plain");
        }
    });

    FirmwareDownloader downloader (server.getRootAddress());
    const auto root = server.getRootAddress();

    // A 404 that brings a page counts as an invalid list and not as a failed transfer, so the
    // server was reached and the text does not blame the connection. The log quotes the first
    // eight characters of the body.
    auto result = fetch (downloader, DeviceID::HWID_CADENTOR, true, false);
    EXPECT_EQ (result.error, "The list downloaded from " + root + "?deviceid=1&beta=1 was invalid (status code: 404) - please try again and contact support");
    EXPECT_EQ (result.log, juce::StringArray { "Invalid firmware list format from '" + root
                                               + "?deviceid=1&beta=1', does not start with FWLIST: (but with '<html>No')" });

    result = fetch (downloader, DeviceID::HWID_CADENTOR, false, true);
    EXPECT_EQ (result.error, "The list downloaded from " + root + "?deviceid=1&alpha=1 was empty (status code: 204) - please check your internet connection");
    EXPECT_EQ (result.log, juce::StringArray { "Failed to download firmware list from '" + root + "?deviceid=1&alpha=1' (or list was empty)" });

    // Nothing listening.
    int closedPort = 0;
    {
        // The server closes at the end of this block, which leaves a port number that was free a
        // moment ago and where nothing listens now. Without any HTTP answer the status is reported
        // as 0.
        TestHttpServer gone;
        closedPort = gone.getPort();
    }
    const auto closedRoot = "http://127.0.0.1:" + juce::String (closedPort) + "/";
    FirmwareDownloader nobody (closedRoot);
    result = fetch (nobody);
    EXPECT_EQ (result.error, "Unable to download list from " + closedRoot + "?deviceid=1 (status code: 0) - please check your internet connection");
    EXPECT_EQ (result.log, juce::StringArray { "Failed to download firmware list from '" + closedRoot + "?deviceid=1' - status code: 0" });
}

TEST (FirmwareCatalogue, RedirectsAndBrokenTransfers)
{
    const std::string valid = "FWLIST:2.1:" + digestA + ";2.0:" + digestB;
    TestHttpServer server;
    server.serve ("/list", valid);
    // Five redirects in a row are still followed and a sixth is one too many. The error then names
    // the address first asked for, not the one where the chain was given up.
    server.redirectChain ("/five", 5, "/list");
    server.redirectChain ("/six", 6, "/list");
    // The cut falls right after "2.0:", since 7 bytes of header, 68 of the first entry and 5 more
    // make 80. The announced length is the full 144, so the transfer can be seen to be incomplete.
    server.serveBrokenOff ("/broken", valid.substr (0, 80), valid.size());

    FirmwareDownloader five (server.getRootAddress() + "five");
    EXPECT_EQ (fetch (five).error, "");
    EXPECT_EQ (five.getFirmwareVersionList(), (juce::StringArray { "2.1", "2.0" }));

    FirmwareDownloader six (server.getRootAddress() + "six");
    EXPECT_TRUE (fetch (six).error.startsWith ("Unable to download list from " + server.getRootAddress() + "six?deviceid=1 (status code: "));
    EXPECT_FALSE (six.isFirmwareListReady());

    // The first entry arrived whole; the list must still not pass as valid.
    FirmwareDownloader broken (server.getRootAddress() + "broken");
    const auto result = fetch (broken);
    EXPECT_TRUE (result.error.startsWith ("Unable to download list from " + server.getRootAddress() + "broken?deviceid=1 (status code: ")) << result.error;
    EXPECT_FALSE (broken.isFirmwareListReady());
}

TEST (FirmwareCatalogue, BoundsAndTimeOuts)
{
    TestHttpServer server;
    // Announces 10^15 bytes but sends only the seven of the header. The request must end quickly,
    // without waiting for the rest or setting aside room for it.
    server.serveBrokenOff ("/huge", "FWLIST:", (size_t) 1000000000000000);
    // A chunked answer announces no length, so its size shows only as the bytes arrive. The header
    // and the spaces together pass the limit by seven bytes.
    server.serveChunked ("/endless", "FWLIST:" + std::string (FirmwareDownloader::maxCatalogueBytes, ' '));

    for (const auto& root : { server.getRootAddress() + "huge", server.getRootAddress() + "endless" })
    {
        FirmwareDownloader downloader (root);
        const auto start = juce::Time::getMillisecondCounter();
        const auto result = fetch (downloader);
        EXPECT_LT (juce::Time::getMillisecondCounter() - start, 5000u) << root;
        EXPECT_TRUE (result.error.startsWith ("Unable to download list from " + root + "?deviceid=1 (status code: ")) << result.error;
        EXPECT_TRUE (result.log[0].startsWith ("Failed to download firmware list from '" + root + "?deviceid=1' - status code: "));
    }
}

// A user far from the server (a satellite or a waking mobile link) waits
// seconds for the first byte: that is a slow link, not an offline one. A
// server that never answers ends the check at its deadline.
TEST (FirmwareCatalogue, ASlowLinkIsNotOffline)
{
    TestHttpServer slow;
    slow.handle ("/", [] (const httplib::Request&, httplib::Response& response)
    {
        // Nothing is sent during these three seconds, not even the status line, so a limit on the
        // wait for a first byte must be longer than this.
        std::this_thread::sleep_for (std::chrono::seconds (3));
        response.set_content ("FWLIST:2.1:" + digestA, "text/plain");
    });

    FirmwareDownloader afterThreeSeconds (slow.getRootAddress());
    const auto answered = fetch (afterThreeSeconds);
    EXPECT_EQ (answered.error, "");
    EXPECT_EQ (answered.versions, juce::StringArray { "2.1" });

    SilentServer silent;
    FirmwareDownloader never (silent.getRootAddress());
    const auto start = juce::Time::getMillisecondCounter();
    const auto unanswered = fetch (never);
    const auto elapsed = juce::Time::getMillisecondCounter() - start;
    // The lower bound shows that the downloader really waited for its deadline and did not give up
    // early. The margins, 200 ms below and 3 s above, allow for coarse timers and a busy machine.
    EXPECT_GE (elapsed, (juce::uint32) FirmwareDownloader::catalogueDeadlineMs - 200);
    EXPECT_LT (elapsed, (juce::uint32) FirmwareDownloader::catalogueDeadlineMs + 3000);
    EXPECT_TRUE (unanswered.error.startsWith ("Unable to download list from " + silent.getRootAddress() + "?deviceid=1")) << unanswered.error;
    EXPECT_TRUE (unanswered.log.contains ("The request for '" + silent.getRootAddress() + "?deviceid=1' took longer than its deadline and was ended"))
        << unanswered.log.joinIntoString ("|");
}

namespace
{
    // This text takes the place of the status code and the advice to check the internet
    // connection, as neither would help the user here.
    const juce::String refusedRedirect = "the server's redirect was refused (a redirect must name an http or https address, "
                                         "and never lead from https to http) - please contact support";
}

TEST (FirmwareCatalogue, RedirectsStayOnHttpOrHttps)
{
    // Redirects are followed by us, so their targets are judged.
    struct Row { const char* from; const char* to; bool allowed; };

    for (const auto& row : { Row { "https://a/", "https://b/x", true }, Row { "https://a/", "http://a/", false },
                             Row { "https://a/", "HTTP://a/", false }, Row { "http://a/", "https://a/", true },
                             Row { "http://a/", "http://b/", true }, Row { "http://a/", "file:///etc/passwd", false },
                             Row { "https://a/", "ftp://a/list", false } })
        EXPECT_EQ (Halvorin::HttpDownload::isRedirectAllowed (row.from, row.to), row.allowed) << row.from << " -> " << row.to;


    // A refused redirect is the server's doing, not the connection's.
    TestHttpServer server;
    server.handle ("/local", [] (const httplib::Request&, httplib::Response& response) { response.set_redirect ("file:///etc/hostname"); });
    server.handle ("/gopher", [] (const httplib::Request&, httplib::Response& response) { response.set_redirect ("gopher://example.invalid/1"); });

    for (const auto* path : { "local", "gopher" })
    {
        FirmwareDownloader downloader (server.getRootAddress() + path);
        const auto result = fetch (downloader);
        EXPECT_EQ (result.error, "Unable to download list from " + server.getRootAddress() + path + "?deviceid=1: " + refusedRedirect) << path;
    }
}

// Answers written byte for byte: where the Location header stands, whether
// there is one, and what a relative one holds.
TEST (FirmwareCatalogue, RedirectsAsServersSendThem)
{
    const auto list = "FWLIST:2.1:" + digestA;
    // The head must end with a line break of its own, because Content-Length is put straight after
    // it. For "200 OK\r\n" that gives the status line, the two added headers, a blank line and the
    // body.
    const auto answer = [] (const std::string& head, const std::string& body = {})
    { return "HTTP/1.1 " + head + "Content-Length: " + std::to_string (body.size()) + "\r\nConnection: close\r\n\r\n" + body; };

    // The target includes the query, as in "/first?deviceid=1", so the paths are compared by how
    // they begin. The handler refers to list and answer, which are declared before the server and
    // so outlive it.
    RawHttpServer server ([&] (const std::string& target) -> std::string
    {
        // Another header follows Location, so the target must be taken from the right line and not
        // from the last one received.
        if (target.rfind ("/first", 0) == 0)     return answer ("302 Found\r\nLocation: /list\r\nX-Cache: MISS\r\n");
        // A redirect without a Location, whose body happens to be a valid list. It must be
        // refused, not read as the catalogue.
        if (target.rfind ("/nowhere", 0) == 0)   return answer ("302 Found\r\nX-Cache: MISS\r\n", list);
        if (target.rfind ("/empty", 0) == 0)     return answer ("301 Moved\r\nLocation: \r\n");
        if (target.rfind ("/relative", 0) == 0)  return answer ("307 Temporary\r\nLocation: list?next=https://elsewhere/\r\n");
        if (target.rfind ("/list", 0) == 0)      return answer ("200 OK\r\n", list);
        return answer ("404 Not Found\r\n");
    });

    // An error that is empty means the list must arrive; any other text just marks the row as
    // refused, and the full message is put together below.
    struct Row { const char* path; const char* error; };

    for (const auto& row : { Row { "first", "" },
                             Row { "relative", "" },
                             Row { "nowhere", "refused" },
                             Row { "empty", "refused" } })
    {
        FirmwareDownloader downloader (server.getRootAddress() + row.path);
        const auto result = fetch (downloader);

        if (juce::String (row.error).isEmpty())
            EXPECT_EQ (result.versions, juce::StringArray { "2.1" }) << row.path << ": " << result.error;
        else
            EXPECT_EQ (result.error, "Unable to download list from " + server.getRootAddress() + row.path + "?deviceid=1: "
                                         + refusedRedirect) << row.path;
    }

    // Shows that the relative redirect was followed on this server and that its query came through
    // unchanged.
    const auto targets = server.getRequestTargets();
    EXPECT_NE (std::find (targets.begin(), targets.end(), "/list?next=https://elsewhere/"), targets.end());
}

// What became of a request, as the program's texts and logs tell it apart.
TEST (FirmwareCatalogue, OutcomesOfARequest)
{
    using Halvorin::HttpDownload;
    using Outcome = HttpDownload::Outcome;
    TestHttpServer server;
    server.serve ("/whole", "FWLIST:");
    server.serveBrokenOff ("/broken", "FWLIST:", 100);
    server.serveChunked ("/large", std::string (2000, ' '));
    SilentServer silent;

    struct Row { juce::String address; Outcome outcome; int status; };

    // The outcome tells how the transfer went and not what the server thought of the request, so a
    // 404 is complete. Where no answer came at all, the status is 0.
    for (const auto& row : { Row { server.getRootAddress() + "whole", Outcome::complete, 200 },
                             Row { server.getRootAddress() + "missing", Outcome::complete, 404 },
                             Row { server.getRootAddress() + "broken", Outcome::brokenOff, 200 },
                             Row { server.getRootAddress() + "large", Outcome::tooLarge, 200 },
                             Row { silent.getRootAddress(), Outcome::noAnswer, 0 },
                             Row { "http://127.0.0.1:9/", Outcome::noAnswer, 0 } })
    {
        // The last number is the size limit in bytes: the 2000 spaces of "large" exceed 1000,
        // while "broken" sends just 7 of its 100 bytes and fails for its missing rest.
        const auto result = HttpDownload::get (row.address, { 500, 1000, 5000, 5, 1000 });
        EXPECT_EQ (result.outcome, row.outcome) << row.address;
        EXPECT_EQ (result.statusCode, row.status) << row.address;
        // The body is handed over only when the transfer is complete. The bytes that did arrive
        // for "broken" and "large" are dropped, so a caller cannot mistake a part for the whole.
        EXPECT_EQ (result.body.getSize() > 0, row.outcome == Outcome::complete) << row.address;
    }
}

// The whole request has a deadline, and a stop request ends it within a
// second, however slowly (but steadily) the server sends.
TEST (FirmwareCatalogue, DeadlineAndStopRequests)
{
    using Halvorin::HttpDownload;
    TestHttpServer server;
    // At this rate the whole body would take 250 seconds, far beyond the limits used below, so the
    // request cannot end by finishing.
    server.serveTrickle ("/slow", 100000, 10, 4); // 400 bytes/s: above the stall limit

    const auto timed = [&] (HttpDownload::Options options)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        const auto result = HttpDownload::get (server.getRootAddress() + "slow", options);
        return std::pair { result.outcome, juce::Time::getMillisecondCounterHiRes() - start };
    };

    // The third option is the deadline for the whole request, here 1.5 seconds. Data keeps
    // arriving until then, so a limit on silence alone would not end it.
    const auto [deadlineOutcome, deadlineMs] = timed ({ 500, 5000, 1500, 5, 1000000 });
    EXPECT_EQ (deadlineOutcome, HttpDownload::Outcome::timedOut);
    EXPECT_GE (deadlineMs, 1400);
    EXPECT_LT (deadlineMs, 3500);

    // The moment to stop is fixed before the request begins, and the deadline is set to a minute
    // so that only the stop request can end it. The bound below is that one second plus 1.5 for
    // the request to be noticed.
    const auto stopAt = juce::Time::getMillisecondCounterHiRes() + 1000;
    const auto [stopOutcome, stopMs] = timed ({ 500, 5000, 60000, 5, 1000000,
                                                [stopAt] { return juce::Time::getMillisecondCounterHiRes() >= stopAt; } });
    EXPECT_EQ (stopOutcome, HttpDownload::Outcome::stopped);
    EXPECT_LT (stopMs, 1000 + 1500);

    // The catalogue's own deadline: seconds, not the hours a trickle of a
    // mebibyte would take.
    server.serveTrickle ("/", FirmwareDownloader::maxCatalogueBytes, 10, 4);
    FirmwareDownloader downloader (server.getRootAddress());
    const auto start = juce::Time::getMillisecondCounter();
    const auto result = fetch (downloader);
    EXPECT_LT (juce::Time::getMillisecondCounter() - start, (juce::uint32) FirmwareDownloader::catalogueDeadlineMs + 3000);
    EXPECT_TRUE (result.error.startsWith ("Unable to download list from ")) << result.error;
    EXPECT_TRUE (result.log.contains ("The request for '" + server.getRootAddress() + "?deviceid=1' took longer than its deadline and was ended"))
        << result.log.joinIntoString ("|");
}

TEST (FirmwareCatalogue, RefusesAnHttpsServerItCannotVerify)
{
    if (! TestHttpServer::canServeTls())
        GTEST_SKIP() << "The test server has no TLS in this build (it would need OpenSSL built for Windows)";

    // The certificate is signed by itself and no authority vouches for it. The server can
    // otherwise speak TLS properly, so only the check of the certificate stands between the
    // downloader and a valid list.
    ScratchFolder folder;
    const auto certificate = folder.getFile ("cert.pem"), key = folder.getFile ("key.pem");
    ASSERT_TRUE (TestHttpServer::writeSelfSignedCertificate (certificate, key));

    TestHttpServer server (certificate, key);
    server.serve ("/", "FWLIST:2.1:" + digestA);
    ASSERT_TRUE (server.getRootAddress().startsWith ("https://"));

    FirmwareDownloader downloader (server.getRootAddress());
    const auto result = fetch (downloader);
    EXPECT_TRUE (result.error.startsWith ("Unable to download list from " + server.getRootAddress() + "?deviceid=1")) << result.error;
    EXPECT_FALSE (downloader.isFirmwareListReady());
    EXPECT_TRUE (server.getRequestTargets().empty()); // the handshake failed before any request

    // What the doctor tells apart: a certificate refused, not a server away.
    const auto answer = HttpDownload::get (server.getRootAddress(), FirmwareDownloader::getCatalogueRequestOptions());
    EXPECT_TRUE (answer.certificateRefused);
    EXPECT_TRUE (answer.failure.isNotEmpty());
    // Here the connection fails before a certificate is shown, so the flag must stay false even
    // though the address is https.
    const auto away = HttpDownload::get ("https://127.0.0.1:9/", FirmwareDownloader::getCatalogueRequestOptions());
    EXPECT_FALSE (away.certificateRefused);
    EXPECT_EQ (away.failure, "Couldn't connect to server");
}

// A far or slow link: the TLS handshake is answered two seconds after the
// connection (a server behind a relay that waits before it passes anything
// on). That is within the connection's budget, for the catalogue and for the
// image: the list comes, then the image. The certificate is the only one
// trusted, in a mount namespace of the test's own where it stands in the
// system's place.
TEST (FirmwareCatalogue, AHandshakeAnsweredAfterTwoSecondsIsWithinTheBudget)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "The test server has no TLS in this build, and Windows has no mount namespaces";
   #else
    constexpr int handshakeDelayMs = 2000;
    // The same test runs twice, as parent and as child, and this variable tells them apart. It
    // also gives the child the address to ask.
    const char* const trustedServerVariable = "HALVORIN_TEST_TRUSTED_SERVER";

    // The child: the certificate of the server named is the one the system trusts.
    if (const auto* root = std::getenv (trustedServerVariable))
    {
        FirmwareDownloader downloader { juce::String (root) };
        const auto start = juce::Time::getMillisecondCounter();
        const auto listed = fetch (downloader);
        // Proves that the delay really took place, with 100 ms allowed for timing. Without it, the
        // test could pass over a relay that passes everything on at once.
        EXPECT_GE (juce::Time::getMillisecondCounter() - start, (juce::uint32) handshakeDelayMs - 100);
        EXPECT_EQ (listed.error, "") << listed.log.joinIntoString ("|");
        // The download needs the listed entry, so the test stops here if the list did not come.
        ASSERT_EQ (listed.versions, juce::StringArray { "2.1" });
        EXPECT_EQ (downloader.downloadFirmware ("2.1"), FirmwareDownloader::DOWNLOAD_OK);
        return;
    }

    if (! TestHttpServer::canServeTls())
        GTEST_SKIP() << "The test server has no TLS in this build";

    ScratchFolder folder;
    const auto certificate = folder.getFile ("cert.pem"), key = folder.getFile ("key.pem");
    ASSERT_TRUE (TestHttpServer::writeSelfSignedCertificate (certificate, key));
    const auto trusted = folder.getFile ("certs");
    ASSERT_TRUE (trusted.createDirectory());
    // Debian and its relatives keep the bundle of trusted certificates under this name in
    // /etc/ssl/certs. The folder is later mounted over that one, so the bundle in it holds this
    // certificate alone.
    ASSERT_TRUE (certificate.copyFileTo (trusted.getChildFile ("ca-certificates.crt")));

    // The image has to be made before the list is served, because the list carries its SHA-256 and
    // the child checks its download to the end.
    const auto image = FirmwareServer::makeImage (DeviceID::HWID_CADENTOR, "2.1");
    TestHttpServer server (certificate, key);
    server.serve ("/", "FWLIST:2.1:" + juce::SHA256 (image).toHexString().toStdString());
    server.serve ("/firmware-cadentor-2.1.fw", image);
    // The child talks to the relay's port and not to the server's. That does not disturb the check
    // of the certificate, which is bound to a host and not to a port.
    DelayingRelay relay (server.getPort(), handshakeDelayMs);
    ASSERT_NE (relay.getPort(), 0);

    // This test again, in a mount namespace where only the test's certificate is trusted.
    juce::StringArray command { "unshare", "--mount" };

    // An ordinary user may not mount anything. A user namespace in which that user is mapped to
    // root gives the right to do so, within that namespace only.
    if (::geteuid() != 0)
        command.addArray ({ "--user", "--map-root-user" });

    // The first argument after the script becomes $0, here the folder with the certificate, and
    // what is added later becomes "$@". With exec the shell is replaced by that command, whose
    // exit code then reaches the parent.
    command.addArray ({ "sh", "-c", "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"", trusted.getFullPathName() });

    {
        // Runs the same wrapper, mount included, around a command that does nothing. Where
        // containers or system settings forbid it, the test is skipped instead of failing. The
        // copy keeps the word "true" out of the real command.
        juce::StringArray probe (command);
        probe.add ("true");
        juce::ChildProcess trial;

        if (! trial.start (probe) || ! trial.waitForProcessToFinish (10000) || trial.getExitCode() != 0)
            GTEST_SKIP() << "No mount namespace can be made here: " << probe.joinIntoString (" ");
    }

    // The filter limits the child to this one test; without it the child would run the whole
    // suite.
    command.addArray ({ juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                        "--gtest_filter=FirmwareCatalogue.AHandshakeAnsweredAfterTwoSecondsIsWithinTheBudget" });

    // Set before the child starts, so that the child inherits it.
    const ScopedEnvironmentVariable trustedServer (trustedServerVariable, ("https://127.0.0.1:" + juce::String (relay.getPort()) + "/").toRawUTF8());
    juce::ChildProcess child;
    ASSERT_TRUE (child.start (command));
    // The output is read before the wait: a child that fills its pipe would block until someone
    // reads it, and waiting first could then run into the time limit.
    const auto output = child.readAllProcessOutput();
    ASSERT_TRUE (child.waitForProcessToFinish (60000));
    EXPECT_EQ (child.getExitCode(), 0u) << output;
    // An exit code of 0 is not enough, since GoogleTest also returns it when the filter matches
    // nothing or the test is skipped. This line shows that one test ran and passed.
    EXPECT_TRUE (output.contains ("[  PASSED  ] 1 test.")) << output;
    // One connection for the list and one for the image, so the image too came through a delayed
    // handshake.
    EXPECT_EQ (relay.getConnectionsPassedOn(), 2);
    EXPECT_EQ (server.getRequestTargets(), (std::vector<std::string> { "/?deviceid=1", "/firmware-cadentor-2.1.fw" }));
   #endif
}
