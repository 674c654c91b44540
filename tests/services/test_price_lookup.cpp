/*
 * Exercises the card price lookup against a local fake HTTP service. Each test points the lookup's
 * options at a FakePriceService and installs a responder that chooses each answer by call index or
 * query text. It then checks the queries the service recorded, the returned price and the captured
 * log lines. init builds a fresh service per test, and cleanup checks after every test that no log
 * line contains the token and that every request carried exactly that token. Data-driven tests
 * pair each _data method with a row table; the other tests call the query builder and helper
 * functions directly, with no HTTP.
 */
#include "services/price_charting.h"

#include "support/fake_http_server.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace torva;
using torva::test::FakeHttpServer;
using torva::test::Gate;

// Registering the snapshot type lets QTest data columns and QFETCH hold PriceFetchSnapshot values.
Q_DECLARE_METATYPE(torva::PriceFetchSnapshot)

namespace {

// Default token for every test; init restores it, and the scrubbing tests replace it through
// m_token.
const QString kToken = QStringLiteral("tok-SECRET-7f3a9");
// Shared by the fake server's route and FakePriceService::url(), so the lookup and the server
// agree on the endpoint.
const char *kPath = "/api/product";

// A null QString leaves the matching optional field disengaged, while an empty or blank string
// engages it. SetInfo is created only when a set name or a total is given, so card("Mew",
// QString(), QString()) has no set, no number and no set id.
PriceFetchSnapshot card(const QString &name, const QString &number, const QString &set_id,
                        const QString &set_name = QString(), std::optional<int> total = std::nullopt,
                        const QString &rarity = QString())
{
    PriceFetchSnapshot s;
    s.name = name;
    if (!number.isNull())
        s.card_number = number;
    if (!set_id.isNull())
        s.set_id = set_id;
    if (!rarity.isNull())
        s.rarity = rarity;
    // A blank but non-null set name still creates SetInfo. The whitespace-collapse row passes "  "
    // this way and expects no set text in its queries.
    if (!set_name.isNull() || total)
        s.set = PriceFetchSnapshot::SetInfo{set_name, total};
    return s;
}

// Number 58 and total 102 give the "58/102" part of every query built from this card.
PriceFetchSnapshot pikachu_base1() { return card("Pikachu", "58", "base1", "Base Set", 102); }
// Rarity is a parameter because the query lists for these cards depend on it.
PriceFetchSnapshot luffy(const QString &rarity) { return card("Monkey.D.Luffy", "24", "op_OP01", "Romance Dawn", 121, rarity); }

// An invalid QVariant is the tables' marker for "absent" and becomes nullopt. Anything else,
// including an empty string, becomes engaged text, which the "empty variant means base" row relies
// on.
std::optional<QString> opt(const QVariant &v)
{
    if (!v.isValid())
        return std::nullopt;
    return v.toString();
}

// The raw JSON fields are spliced after a fixed status and id, and the comma is left out when
// there are none so the JSON stays valid. For example, success_body("\"loose-price\":500") gives
// {"status":"success","id":"1","loose-price":500}.
std::string success_body(const QByteArray &fields)
{
    return (QByteArray(R"({"status":"success","id":"1")") + (fields.isEmpty() ? "" : ",") + fields + "}").toStdString();
}

// The service's own no-product answer; every_query_failing expects it to mean "no price" rather
// than a thrown failure.
const std::string kNoMatch = R"({"status":"error","error-message":"No product matched"})";

// The price service's product endpoint. Records every (token, query) it is
// asked and answers through `respond`, which may block on `gate`.
class FakePriceService {
public:
    using Responder = std::function<void(int index, const QString &query, httplib::Response &res)>;

    // The route is registered before start() so no request can arrive before the handler exists.
    FakePriceService()
    {
        m_http.server().Get(kPath, [this](const httplib::Request &req, httplib::Response &res) {
            // The lookup's query text arrives in the "q" parameter and the token in "t".
            const QString query = QString::fromStdString(req.get_param_value("q"));
            Responder respond;
            int index = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                index = static_cast<int>(m_tokens.size());
                m_tokens << QString::fromStdString(req.get_param_value("t"));
                m_queries << query;
                // The responder is copied under the lock and called after it is released. A
                // responder blocked on the gate therefore does not hold m_mutex, so queries() or
                // set_responder from the test thread cannot deadlock.
                respond = m_respond;
            }
            respond(index, query, res);
        });
        m_http.start();
    }
    ~FakePriceService()
    {
        // Opening the gate first releases any handler blocked in gate.wait(), which stop() would
        // otherwise wait on.
        gate.open();
        m_http.stop();
    }

    // Replacing the responder under the lock is safe while requests are in flight; a request
    // already past the copy keeps the old one.
    void set_responder(Responder r)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_respond = std::move(r);
    }
    QStringList queries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queries;
    }
    QStringList tokens() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tokens;
    }
    // Comes from the fake server rather than from m_queries.
    int request_count() const { return m_http.request_count(); }
    QString url() const { return m_http.url(QString::fromLatin1(kPath)); }
    // A port above zero is taken as a sign that the server started listening; init asserts on it.
    bool running() const { return m_http.port() > 0; }

    // Public so responders can block on it and tests can open it before teardown.
    Gate gate;

private:
    FakeHttpServer m_http;
    mutable std::mutex m_mutex;
    QStringList m_tokens;
    QStringList m_queries;
    // Without set_responder every query gets kNoMatch, so each one is tried in turn.
    // worked_queries_are_sent_in_order depends on this.
    Responder m_respond = [](int, const QString &, httplib::Response &res) {
        res.set_content(kNoMatch, "application/json");
    };
};

} // namespace

// Each private slot is a QTest test function; a slot ending in _data supplies rows to the slot of
// the same name without it.
class TestPriceLookup : public QObject {
    Q_OBJECT

private:
    // Recreated in init and destroyed in cleanup, so no recorded request or responder survives
    // into the next test.
    std::unique_ptr<FakePriceService> m_service;
    // cleanup compares logs and sent tokens against this value, so a test that changes it is
    // checked against its own token.
    QString m_token = kToken;
    QStringList m_lines;
    // The log callback can run on several threads at once, as in
    // concurrent_lookups_keep_their_answers. Tests read m_lines without the lock only after the
    // lookups have returned.
    std::mutex m_lines_mutex;

    // The default time-out is 5000 ms. failed_request_moves_to_next_query passes 200 so its
    // blocked answer is abandoned quickly.
    PriceChartingOptions options(int timeout_ms = 5000)
    {
        PriceChartingOptions o;
        o.token = m_token;
        o.url = m_service->url();
        o.timeout_ms = timeout_ms;
        // Every log line the lookup writes is kept in order for the tests to compare.
        o.log = [this](const QString &line) {
            std::lock_guard<std::mutex> lock(m_lines_mutex);
            m_lines << line;
        };
        return o;
    }
    // The body is captured by value, so the responder stays valid after the caller's string is
    // gone.
    void answer_all(const std::string &body)
    {
        m_service->set_responder([body](int, const QString &, httplib::Response &res) {
            res.set_content(body, "application/json");
        });
    }

private slots:
    void init()
    {
        // Log and token are reset before the service is created, so a test starts with no lines,
        // the default token and no requests.
        m_lines.clear();
        m_token = kToken;
        m_service = std::make_unique<FakePriceService>();
        QVERIFY(m_service->running());
    }
    void cleanup()
    {
        // Whatever went wrong, the token went out only as the "t" parameter.
        for (const QString &line : std::as_const(m_lines))
            QVERIFY2(!line.contains(m_token), qPrintable(line));
        // Every recorded "t" parameter must equal the token in effect for the test, proving the
        // lookup sent no other credential.
        for (const QString &t : m_service->tokens())
            QCOMPARE(t, m_token);
        // Destroying the service opens its gate and stops the server before the next test builds a
        // new one.
        m_service.reset();
    }

    void worked_queries_are_sent_in_order_data();
    void worked_queries_are_sent_in_order();
    void query_rules_data();
    void query_rules();
    void one_piece_set_code_data();
    void one_piece_set_code();
    void variant_normalisation_data();
    void variant_normalisation();
    void foil_rule_data();
    void foil_rule();
    void cents_to_shop_price_data();
    void cents_to_shop_price();
    void price_field_choice_data();
    void price_field_choice();
    void error_answer_then_success();
    void stopped_lookup_sends_no_further_query_data();
    void stopped_lookup_sends_no_further_query();
    void failed_request_moves_to_next_query_data();
    void failed_request_moves_to_next_query();
    void every_query_failing_data();
    void every_query_failing();
    void echoed_token_is_scrubbed_data();
    void echoed_token_is_scrubbed();
    void missing_token_sends_nothing_data();
    void missing_token_sends_nothing();
    void classification_data();
    void classification();
    void snapshot_copies_card();
    void concurrent_lookups_keep_their_answers();
};

// Each row lists the complete ordered query list. Because the default responder never matches, the
// lookup sends every query in it.
void TestPriceLookup::worked_queries_are_sent_in_order_data()
{
    QTest::addColumn<PriceFetchSnapshot>("card");
    QTest::addColumn<QVariant>("variant"); // invalid: raw price
    QTest::addColumn<QStringList>("queries");

    // The raw price adds "base" after the name, then number/total and the set name.
    QTest::newRow("pokemon raw") << pikachu_base1() << QVariant() << QStringList{"Pikachu base 58/102 Base Set"};
    QTest::newRow("pokemon PSA 9") << pikachu_base1() << QVariant("PSA 9")
                                   << QStringList{"Pikachu base 58/102 Base Set PSA 9"};
    // A named variant replaces "base" with its normalised text, "Reverse Holo" here.
    QTest::newRow("pokemon reverse holo") << pikachu_base1() << QVariant("reverseHolo")
                                          << QStringList{"Pikachu Reverse Holo 58/102 Base Set"};
    // A name already containing brackets gets no "base" word.
    QTest::newRow("bracketed name gets no base")
        << card("Pikachu [Reverse]", "58", "base1", "Base Set", 102) << QVariant()
        << QStringList{"Pikachu [Reverse] 58/102 Base Set"};
    // For promo sets the set name becomes a fixed promo label, and the number is sent without a
    // total.
    QTest::newRow("promo set") << card("Pikachu", "SWSH039", "swshp", "SWSH Black Star Promos", 307) << QVariant()
                               << QStringList{"Pikachu base SWSH039 Pokemon Promo"};
    // Unlike the swshp row, smp keeps the total after a slash, as "SM01/SM-P".
    QTest::newRow("smp promo") << card("Pikachu", "SM01", "smp", "SM Black Star Promos", 248) << QVariant()
                               << QStringList{"Pikachu base SM01/SM-P Pokemon Promo"};
    // Set-code cards are tried in several phrasings. Number 24 is padded to three digits and
    // joined to set code OP01, giving "OP01-024".
    QTest::newRow("one piece leader base")
        << luffy("Leader - Base") << QVariant()
        << QStringList{"Monkey.D.Luffy base OP01-024 Romance Dawn", "Monkey.D.Luffy OP01-024 Romance Dawn",
                       "Monkey.D.Luffy standard OP01-024 Romance Dawn"};
    // A rarity without a dash is used as the variant word, first before the code, then after it,
    // then left out.
    QTest::newRow("one piece leader")
        << luffy("Leader") << QVariant()
        << QStringList{"Monkey.D.Luffy Leader OP01-024", "Monkey.D.Luffy OP01-024 Leader", "Monkey.D.Luffy OP01-024"};
    QTest::newRow("one piece leader PSA 10")
        << luffy("Leader") << QVariant("PSA 10")
        << QStringList{"Monkey.D.Luffy Leader OP01-024 PSA 10", "Monkey.D.Luffy OP01-024 Leader PSA 10",
                       "Monkey.D.Luffy OP01-024 PSA 10"};
    // For a foil super rare, a query with "Foil" is tried after the three base phrasings.
    QTest::newRow("one piece foil super rare")
        << card("Nami", "16", "op_OP01", QString(), std::nullopt, "Super Rare - Foil") << QVariant()
        << QStringList{"Nami base OP01-016", "Nami OP01-016", "Nami standard OP01-016", "Nami Foil OP01-016"};
    // An explicit variant's two phrasings come first, followed by the base phrasings; the Foil
    // query is not added here.
    QTest::newRow("one piece foil super rare manga")
        << card("Nami", "16", "op_OP01", QString(), std::nullopt, "Super Rare - Foil") << QVariant("mangaAltArt")
        << QStringList{"Nami Manga OP01-016", "Nami OP01-016 Manga", "Nami base OP01-016", "Nami OP01-016",
                       "Nami standard OP01-016"};
}

void TestPriceLookup::worked_queries_are_sent_in_order()
{
    QFETCH(PriceFetchSnapshot, card);
    QFETCH(QVariant, variant);
    QFETCH(QStringList, queries);

    // No query matches, so the lookup must return no price after trying all of them.
    const auto price = fetch_card_price(card, opt(variant), options());

    QVERIFY(!price);
    QCOMPARE(m_service->queries(), queries);
    QStringList expected_log;
    // Each query is expected to log exactly one fetching line and one error line, in the order
    // sent.
    for (const QString &q : queries)
        expected_log << "[PRICECHARTING] fetching: " + q << "[PRICECHARTING] error: No product matched";
    QCOMPARE(m_lines, expected_log);
}

// These rows are checked against the query builder alone, with no HTTP request.
void TestPriceLookup::query_rules_data()
{
    QTest::addColumn<PriceFetchSnapshot>("card");
    QTest::addColumn<QVariant>("variant");
    QTest::addColumn<QStringList>("queries");

    QTest::newRow("japanese promo") << card("Pikachu", "001", "svp_ja", "SV-P Promo", 200) << QVariant()
                                    << QStringList{"Pikachu base 001 Pokemon Japanese Promo"};
    // Without a total, the smp promo number stands alone.
    QTest::newRow("smp without total is a bare number") << card("Pikachu", "SM01", "smp", "SM Black Star Promos")
                                                        << QVariant() << QStringList{"Pikachu base SM01 Pokemon Promo"};
    QTest::newRow("upper-case PROMO") << card("Mew", "8", "x", "WOTC PROMO", 53) << QVariant()
                                      << QStringList{"Mew base 8 Pokemon Promo"};
    // The promo label is chosen only for exact-case "PROMO" or "Promo" text; mixed case keeps the
    // set name and the total.
    QTest::newRow("mixed-case pRoMo is no promo") << card("Mew", "8", "x", "WOTC pRoMo", 53) << QVariant()
                                                  << QStringList{"Mew base 8/53 WOTC pRoMo"};
    // A total of 0 drops the "/total" suffix.
    QTest::newRow("total zero") << card("Mew", "8", "x", "Odd Set", 0) << QVariant()
                                << QStringList{"Mew base 8 Odd Set"};
    QTest::newRow("no set, no number") << card("Mew", QString(), QString()) << QVariant() << QStringList{"Mew base"};
    // Name, number, set id and set name are all trimmed before use.
    QTest::newRow("fields are trimmed") << card("  Mew ", " 8 ", " x ", " Odd Set ", 53) << QVariant()
                                        << QStringList{"Mew base 8/53 Odd Set"};
    // An unmapped variant loses its brackets but is otherwise kept.
    QTest::newRow("unmapped variant kept") << pikachu_base1() << QVariant("[1st Edition]")
                                           << QStringList{"Pikachu 1st Edition 58/102 Base Set"};
    QTest::newRow("empty variant means base") << pikachu_base1() << QVariant("")
                                              << QStringList{"Pikachu base 58/102 Base Set"};
    // Grade text is appended after the set name as given.
    QTest::newRow("PSA text without a space") << pikachu_base1() << QVariant("psa9")
                                              << QStringList{"Pikachu base 58/102 Base Set psa9"};
    // A set-code id with no number falls back to the number/total style query.
    QTest::newRow("one piece without number is pokemon style")
        << card("Nami", QString(), "op_OP01", "Romance Dawn", 121) << QVariant()
        << QStringList{"Nami base Romance Dawn"};
    // When the set id is not a code, the set name is looked up, here giving OP06, and number 5 is
    // padded to "005".
    QTest::newRow("one piece from set name")
        << card("Nami", "5", "opx", "Wings-of_the Captain!", 1, "Rare") << QVariant()
        << QStringList{"Nami Rare OP06-005", "Nami OP06-005 Rare", "Nami OP06-005"};
    // Numbers already three digits long are used unchanged.
    QTest::newRow("one piece long number not padded")
        << card("Kaido", "120", "OP04", QString(), std::nullopt, "Leader - Base") << QVariant()
        << QStringList{"Kaido base OP04-120", "Kaido OP04-120", "Kaido standard OP04-120"};
    // A trailing letter stops padding, so "25A" is kept as is.
    QTest::newRow("one piece number ending in a letter")
        << card("Zoro", "25A", "OP01", "Romance Dawn", 1) << QVariant()
        << QStringList{"Zoro base OP01-25A", "Zoro OP01-25A", "Zoro standard OP01-25A"};
    // A graded variant is appended to each base phrasing, and no Foil query is added.
    QTest::newRow("one piece PSA with foil rarity")
        << card("Nami", "16", "OP01", QString(), std::nullopt, "Secret Rare Foil") << QVariant("PSA 9")
        << QStringList{"Nami base OP01-016 PSA 9", "Nami OP01-016 PSA 9", "Nami standard OP01-016 PSA 9"};
    QTest::newRow("one piece PSA without rarity")
        << card("Nami", "16", "OP01") << QVariant("PSA 7")
        << QStringList{"Nami base OP01-016 PSA 7", "Nami OP01-016 PSA 7", "Nami standard OP01-016 PSA 7"};
    QTest::newRow("one piece explicit variant")
        << card("Nami", "16", "OP01", QString(), std::nullopt, "Rare") << QVariant("altArt")
        << QStringList{"Nami Alternate Art OP01-016", "Nami OP01-016 Alternate Art", "Nami OP01-016"};
    // "Base" normalises to empty, so the rarity word is used as if no variant were given.
    QTest::newRow("one piece variant normalised away")
        << card("Nami", "16", "OP01", QString(), std::nullopt, "Rare") << QVariant("Base")
        << QStringList{"Nami Rare OP01-016", "Nami OP01-016 Rare", "Nami OP01-016"};
    // The text after the rarity's dash, "Base Foil", makes up the final query.
    QTest::newRow("one piece foil rarity text tried last")
        << card("Nami", "16", "OP01", QString(), std::nullopt, "Super Rare - Base Foil") << QVariant()
        << QStringList{"Nami base OP01-016", "Nami OP01-016", "Nami standard OP01-016",
                       "Nami Base Foil OP01-016"};
    // Duplicate queries are dropped and the first occurrence keeps its place. An explicit
    // "standard" would otherwise repeat the third base phrasing.
    QTest::newRow("duplicate dropped, first kept")
        << card("Nami", "16", "OP01", QString(), std::nullopt, "Super Rare - Foil") << QVariant("standard")
        << QStringList{"Nami standard OP01-016", "Nami OP01-016 standard", "Nami base OP01-016", "Nami OP01-016"};
    // Runs of spaces and tabs in the name collapse to one space.
    QTest::newRow("one piece whitespace collapsed")
        << card("Monkey  D.\tLuffy", "1", "ST01", "  ", std::nullopt, "Leader - Base") << QVariant()
        << QStringList{"Monkey D. Luffy base ST01-001", "Monkey D. Luffy ST01-001",
                       "Monkey D. Luffy standard ST01-001"};
    // The "op_p" set code yields the bare prefix "P", and the set name stays in every query.
    QTest::newRow("promo code P")
        << card("Luffy", "1", "op_p", "One Piece Promotion Cards") << QVariant()
        << QStringList{"Luffy base P-001 One Piece Promotion Cards", "Luffy P-001 One Piece Promotion Cards",
                       "Luffy standard P-001 One Piece Promotion Cards"};
}

void TestPriceLookup::query_rules()
{
    QFETCH(PriceFetchSnapshot, card);
    QFETCH(QVariant, variant);
    QFETCH(QStringList, queries);
    QCOMPARE(_price_queries_for_card(card, opt(variant)), queries);
}

// The rows show which set ids and set names count as set codes and what code each resolves to.
void TestPriceLookup::one_piece_set_code_data()
{
    QTest::addColumn<QString>("set_id");
    QTest::addColumn<QString>("set_name");
    QTest::addColumn<bool>("one_piece");
    QTest::addColumn<QString>("code");

    QTest::newRow("op_ prefix") << "op_OP01" << "" << true << "OP01";
    QTest::newRow("lower-case id") << "op_op01" << "" << true << "OP01";
    // The id is trimmed and upper-cased, and an "op_" prefix is stripped in any case.
    QTest::newRow("upper-case prefix, trimmed") << "  OP_st10 " << "" << true << "ST10";
    QTest::newRow("bare EB") << "eb01" << "" << true << "EB01";
    QTest::newRow("PRB") << "prb01" << "" << true << "PRB01";
    QTest::newRow("single P") << "op_p" << "" << true << "P";
    // When the id does not resolve, the set name is looked up.
    QTest::newRow("set name lookup") << "op_x1" << "Wings-of_the Captain!" << true << "OP06";
    QTest::newRow("set name with dots") << "" << "Purple Monkey.D.Luffy" << true << "ST18";
    QTest::newRow("set name digits") << "" << " 3D2Y " << true << "ST14";
    // Set name matching tolerates doubled spaces.
    QTest::newRow("promotional cards") << "" << "Promotional  Cards" << true << "P";
    // A code needs exactly two digits after its letters.
    QTest::newRow("one digit") << "OP1" << "" << false << "";
    QTest::newRow("three digits") << "OP011" << "" << false << "";
    QTest::newRow("PR is no prefix") << "PR01" << "" << false << "";
    // A prefix without the underscore is not stripped, so "opOP01" does not resolve.
    QTest::newRow("prefix needs the underscore") << "opOP01" << "" << false << "";
    QTest::newRow("pokemon") << "base1" << "Base Set" << false << "";
    QTest::newRow("nothing") << "" << "" << false << "";
}

void TestPriceLookup::one_piece_set_code()
{
    QFETCH(QString, set_id);
    QFETCH(QString, set_name);
    QFETCH(bool, one_piece);
    QFETCH(QString, code);
    // Returns whether the set is a set-code set and the code, which is empty when it is not.
    const auto [got_one_piece, got_code] = _resolve_one_piece_set_code(set_id, set_name);
    QCOMPARE(got_one_piece, one_piece);
    QCOMPARE(got_code, code);
}

// The rows show how each normaliser rewrites variant text.
void TestPriceLookup::variant_normalisation_data()
{
    QTest::addColumn<bool>("one_piece");
    QTest::addColumn<QVariant>("text"); // invalid: absent
    QTest::addColumn<QString>("expected");

    QTest::newRow("op absent") << true << QVariant() << "";
    QTest::newRow("op empty") << true << QVariant("") << "";
    // For set-code cards, only the text after the first " - " is kept.
    QTest::newRow("op after dash") << true << QVariant("Super Rare - Foil") << "Foil";
    // "Base" after the dash normalises to empty.
    QTest::newRow("op base is empty") << true << QVariant("Leader - Base") << "";
    QTest::newRow("op no dash kept") << true << QVariant("Leader") << "Leader";
    QTest::newRow("op only first dash") << true << QVariant("A - B - C") << "B - C";
    // CamelCase text and bracketed names are matched to known labels, so "mangaAltArt" and
    // "[redMangaAltArt]" both become "Manga".
    QTest::newRow("op camel case") << true << QVariant("mangaAltArt") << "Manga";
    QTest::newRow("op brackets") << true << QVariant("[redMangaAltArt]") << "Manga";
    QTest::newRow("op spaced key") << true << QVariant("Alt  Art") << "Alternate Art";
    QTest::newRow("op reprint lower case") << true << QVariant("Reprint") << "reprint";
    // Unmapped text keeps its case but is trimmed and its spaces collapsed.
    QTest::newRow("op unmapped keeps case") << true << QVariant(" Treasure   Rare ") << "Treasure Rare";
    // An unmapped camelCase key is split into words but not re-cased.
    QTest::newRow("op camel split kept") << true << QVariant("goldFoil") << "gold Foil";
    QTest::newRow("pokemon reverse holo") << false << QVariant("reverseHolo") << "Reverse Holo";
    QTest::newRow("pokemon spaced") << false << QVariant("Pokemon Center") << "Pokemon Center";
    QTest::newRow("pokemon pc stamp") << false << QVariant("pcStamp") << "Pokemon Center";
    QTest::newRow("pokemon gamestop") << false << QVariant("[gameStop]") << "GameStop";
    // The other normaliser has no "Manga" entry, so the text is only split.
    QTest::newRow("pokemon does not know manga") << false << QVariant("mangaAltArt") << "manga Alt Art";
    // Unlike the set-code normaliser, this one keeps "Base".
    QTest::newRow("pokemon base is kept") << false << QVariant("Base") << "Base";
}

void TestPriceLookup::variant_normalisation()
{
    QFETCH(bool, one_piece);
    QFETCH(QVariant, text);
    QFETCH(QString, expected);
    // The flag selects which normaliser the row checks; both take the same optional text.
    const QString got = one_piece ? _normalize_one_piece_variant_text(opt(text))
                                  : _normalize_pokemon_variant_text(opt(text));
    QCOMPARE(got, expected);
}

// A rarity selects the standard base lookup only when it names a super or secret rare and also
// foil; case and surrounding spaces do not matter.
void TestPriceLookup::foil_rule_data()
{
    QTest::addColumn<QString>("rarity");
    QTest::addColumn<bool>("standard_base");
    QTest::newRow("super rare foil") << "Super Rare - Foil" << true;
    QTest::newRow("secret rare, any case") << "  SECRET RARE Silver foil " << true;
    QTest::newRow("super rare plain") << "Super Rare" << false;
    // A plain rare foil does not qualify.
    QTest::newRow("rare foil") << "Rare - Foil" << false;
    QTest::newRow("empty") << "" << false;
}

void TestPriceLookup::foil_rule()
{
    QFETCH(QString, rarity);
    QFETCH(bool, standard_base);
    QCOMPARE(_one_piece_rarity_uses_standard_base_lookup(rarity), standard_base);
}

// Each row name gives the intermediate amount for its cents value. Rows with an amount above 5
// expect rounding up to a whole unit; smaller amounts expect one decimal with ties to even.
void TestPriceLookup::cents_to_shop_price_data()
{
    QTest::addColumn<int>("cents");
    QTest::addColumn<double>("price");
    // An amount only just above 5 still gives 5.0, so it must not be rounded up to 6.
    QTest::newRow("345: 5.0025 rounds to 5.00, not above 5") << 345 << 5.0;
    QTest::newRow("346: 5.02 up to 6") << 346 << 6.0;
    QTest::newRow("1000: 14.50 up to 15") << 1000 << 15.0;
    QTest::newRow("500: 7.25 up to 8") << 500 << 8.0;
    QTest::newRow("100: 1.45 stored low") << 100 << 1.4;
    QTest::newRow("86: 1.25 tie to even") << 86 << 1.2;
    QTest::newRow("52: 0.75 tie to even") << 52 << 0.8;
    QTest::newRow("3") << 3 << 0.0;
    // Zero cents is a real price, not a missing one.
    QTest::newRow("0 is a price") << 0 << 0.0;
}

void TestPriceLookup::cents_to_shop_price()
{
    QFETCH(int, cents);
    QFETCH(double, price);
    // The only price field is loose-price, holding the row's cents.
    answer_all(success_body(QByteArray(R"("loose-price":)") + QByteArray::number(cents)));

    const auto got = fetch_card_price(pikachu_base1(), std::nullopt, options());

    QVERIFY(got);
    QVERIFY2(*got == price, qPrintable(QString::number(*got, 'g', 17)));
    // The last log line names the chosen field and its raw value.
    QCOMPARE(m_lines.last(), "[PRICECHARTING] using 'loose-price' for this query: " + QString::number(cents));
    // The free function must agree with the value returned through the HTTP path.
    QVERIFY(torva::cents_to_shop_price(cents) == price);
}

// For "PSA 7" to "PSA 10" (any case, space required), the lookup walks a per-grade field list and
// logs each check. The first field that is present and not null wins, even when it is 0 or not
// numeric. Other variants read loose-price only.
void TestPriceLookup::price_field_choice_data()
{
    QTest::addColumn<QVariant>("variant");
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<QVariant>("price"); // invalid: no price
    QTest::addColumn<QStringList>("log"); // lines after "matched query"

    // The PSA 10 order starts with manual-only-price, then graded-price; 500 cents gives 8.0.
    QTest::newRow("PSA 10 skips null") << QVariant("PSA 10")
        << QByteArray(R"("manual-only-price":null,"graded-price":500,"loose-price":100)") << QVariant(8.0)
        << QStringList{"[PRICECHARTING] PSA 10 check field 'manual-only-price': null",
                       "[PRICECHARTING] PSA 10 check field 'graded-price': 500",
                       "[PRICECHARTING] PSA 10 using 'graded-price' = 500"};
    QTest::newRow("PSA 8 zero is a price") << QVariant("PSA 8")
        << QByteArray(R"("new-price":0,"graded-price":500)") << QVariant(0.0)
        << QStringList{"[PRICECHARTING] PSA 8 check field 'new-price': 0",
                       "[PRICECHARTING] PSA 8 using 'new-price' = 0"};
    // PSA 8 checks new, graded, cib and loose in that order, logging a missing field as "missing".
    QTest::newRow("PSA 8 to the last field") << QVariant("PSA 8") << QByteArray(R"("loose-price":1000)")
        << QVariant(15.0)
        << QStringList{"[PRICECHARTING] PSA 8 check field 'new-price': missing",
                       "[PRICECHARTING] PSA 8 check field 'graded-price': missing",
                       "[PRICECHARTING] PSA 8 check field 'cib-price': missing",
                       "[PRICECHARTING] PSA 8 check field 'loose-price': 1000",
                       "[PRICECHARTING] PSA 8 using 'loose-price' = 1000"};
    QTest::newRow("PSA 7 cib first") << QVariant("PSA 7") << QByteArray(R"("cib-price":346,"loose-price":100)")
        << QVariant(6.0)
        << QStringList{"[PRICECHARTING] PSA 7 check field 'cib-price': 346",
                       "[PRICECHARTING] PSA 7 using 'cib-price' = 346"};
    // PSA 9 checks graded-price before new-price.
    QTest::newRow("PSA 9 order") << QVariant("PSA 9")
        << QByteArray(R"("new-price":500,"graded-price":null,"loose-price":100)") << QVariant(8.0)
        << QStringList{"[PRICECHARTING] PSA 9 check field 'graded-price': null",
                       "[PRICECHARTING] PSA 9 check field 'new-price': 500",
                       "[PRICECHARTING] PSA 9 using 'new-price' = 500"};
    QTest::newRow("lower-case psa 10") << QVariant("psa 10") << QByteArray(R"("manual-only-price":86)")
        << QVariant(1.2)
        << QStringList{"[PRICECHARTING] PSA 10 check field 'manual-only-price': 86",
                       "[PRICECHARTING] PSA 10 using 'manual-only-price' = 86"};
    // When no field in the list holds a value, the walk ends with no "using" line and no price.
    QTest::newRow("PSA 10 nothing usable") << QVariant("PSA 10")
        << QByteArray(R"("manual-only-price":null,"new-price":null)") << QVariant()
        << QStringList{"[PRICECHARTING] PSA 10 check field 'manual-only-price': null",
                       "[PRICECHARTING] PSA 10 check field 'graded-price': missing",
                       "[PRICECHARTING] PSA 10 check field 'new-price': null",
                       "[PRICECHARTING] PSA 10 check field 'loose-price': missing"};
    // Non-numeric text is chosen and ends the walk, giving no price without falling back to
    // loose-price.
    QTest::newRow("PSA 9 non-numeric value is picked") << QVariant("PSA 9")
        << QByteArray(R"("graded-price":"n/a","loose-price":100)") << QVariant()
        << QStringList{"[PRICECHARTING] PSA 9 check field 'graded-price': n/a",
                       "[PRICECHARTING] PSA 9 using 'graded-price' = n/a"};
    // Without the space, the text is not treated as a grade.
    QTest::newRow("PSA without a space uses loose") << QVariant("PSA9")
        << QByteArray(R"("graded-price":500,"loose-price":100)") << QVariant(1.4)
        << QStringList{"[PRICECHARTING] using 'loose-price' for this query: 100"};
    QTest::newRow("grade outside 7 to 10 uses loose") << QVariant("PSA 6")
        << QByteArray(R"("cib-price":500,"loose-price":100)") << QVariant(1.4)
        << QStringList{"[PRICECHARTING] using 'loose-price' for this query: 100"};
    QTest::newRow("named variant uses loose") << QVariant("reverseHolo")
        << QByteArray(R"("graded-price":500,"loose-price":52)") << QVariant(0.8)
        << QStringList{"[PRICECHARTING] using 'loose-price' for this query: 52"};
    // A missing, null or non-numeric loose-price gives no price, and the log shows which case it
    // was.
    QTest::newRow("raw, loose missing") << QVariant() << QByteArray(R"("graded-price":500)") << QVariant()
        << QStringList{"[PRICECHARTING] using 'loose-price' for this query: missing"};
    QTest::newRow("raw, loose null") << QVariant() << QByteArray(R"("loose-price":null)") << QVariant()
        << QStringList{"[PRICECHARTING] using 'loose-price' for this query: null"};
    QTest::newRow("raw, loose not numeric") << QVariant() << QByteArray(R"("loose-price":true)") << QVariant()
        << QStringList{"[PRICECHARTING] using 'loose-price' for this query: true"};
    // Numeric text is accepted as a price: "500" gives 8.0.
    QTest::newRow("raw, numeric text") << QVariant() << QByteArray(R"("loose-price":"500")") << QVariant(8.0)
        << QStringList{"[PRICECHARTING] using 'loose-price' for this query: 500"};
}

void TestPriceLookup::price_field_choice()
{
    QFETCH(QVariant, variant);
    QFETCH(QByteArray, fields);
    QFETCH(QVariant, price);
    QFETCH(QStringList, log);
    answer_all(success_body(fields));

    const auto got = fetch_card_price(pikachu_base1(), opt(variant), options());

    // The first query matches, so exactly one request is expected.
    QCOMPARE(m_service->request_count(), 1);
    QCOMPARE(got.has_value(), price.isValid());
    if (got)
        QVERIFY2(*got == price.toDouble(), qPrintable(QString::number(*got, 'g', 17)));
    // value(0) returns an empty string when nothing was recorded, so the comparison below fails
    // instead of the test crashing.
    const QString query = m_service->queries().value(0);
    QCOMPARE(m_lines, QStringList({"[PRICECHARTING] fetching: " + query, "[PRICECHARTING] matched query: " + query})
                          + log);
}

void TestPriceLookup::error_answer_then_success()
{
    // Only the first query gets an error answer; any later one succeeds with 500 cents.
    m_service->set_responder([](int index, const QString &, httplib::Response &res) {
        res.set_content(index == 0 ? R"({"status":"error","error-message":"No such product"})"
                                   : success_body(R"("loose-price":500)"),
                        "application/json");
    });

    const auto price = fetch_card_price(luffy("Leader - Base"), std::nullopt, options());

    // The lookup stops at the first success, so only two of the three queries are sent.
    QCOMPARE(price, std::optional<double>(8.0));
    QCOMPARE(m_service->queries(),
             QStringList({"Monkey.D.Luffy base OP01-024 Romance Dawn", "Monkey.D.Luffy OP01-024 Romance Dawn"}));
    QCOMPARE(m_lines, QStringList({
                          "[PRICECHARTING] fetching: Monkey.D.Luffy base OP01-024 Romance Dawn",
                          "[PRICECHARTING] error: No such product",
                          "[PRICECHARTING] fetching: Monkey.D.Luffy OP01-024 Romance Dawn",
                          "[PRICECHARTING] matched query: Monkey.D.Luffy OP01-024 Romance Dawn",
                          "[PRICECHARTING] using 'loose-price' for this query: 500",
                      }));
}

void TestPriceLookup::stopped_lookup_sends_no_further_query_data()
{
    // sent is the number of requests expected to reach the service.
    QTest::addColumn<int>("stop_during"); // the query (from 0) that is being answered when the stop comes; -1: before any
    QTest::addColumn<int>("sent");
    QTest::newRow("before the first query") << -1 << 0;
    QTest::newRow("during the first query") << 0 << 1;
    QTest::newRow("during the second query") << 1 << 2;
}

// A One Piece lookup tries three queries; once stopped, none follows the
// one in flight, and the lookup finds nothing.
void TestPriceLookup::stopped_lookup_sends_no_further_query()
{
    QFETCH(int, stop_during);
    QFETCH(int, sent);
    PriceChartingOptions o = options();
    // The responder stops a copy of o.stop, and the test expects that copy to stop the lookup
    // started with o.
    const LookupStop stop = o.stop;
    // A stop set before the call must prevent every request.
    if (stop_during < 0)
        stop.stop();
    m_service->set_responder([stop, stop_during](int index, const QString &, httplib::Response &res) {
        // Stopping while query index is being answered lets that answer finish but must block the
        // next query.
        if (index == stop_during)
            stop.stop();
        res.set_content(kNoMatch, "application/json");
    });

    QCOMPARE(fetch_card_price(luffy("Leader"), std::nullopt, o), std::nullopt);
    QCOMPARE(m_service->request_count(), sent);
    // The last line names the first unsent query, which is at position sent in the builder's list.
    QCOMPARE(m_lines.last(), QStringLiteral("[PRICECHARTING] stopped before: ") +
                                 _price_queries_for_card(luffy("Leader"), std::nullopt).at(sent));
}

void TestPriceLookup::failed_request_moves_to_next_query_data()
{
    // Each kind breaks the first answer in a different way; detail is text the error line must
    // contain.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("detail"); // expected in the request error line
    QTest::newRow("HTTP status") << "status" << "HTTP 503";
    QTest::newRow("body not JSON") << "not_json" << "invalid JSON";
    QTest::newRow("JSON but not an object") << "array" << "not a JSON object";
    QTest::newRow("time-out") << "timeout" << "timed out";
    // An answer with no status field gives "error: missing" instead of a request error line.
    QTest::newRow("no status field") << "no_status" << "";
}

void TestPriceLookup::failed_request_moves_to_next_query()
{
    QFETCH(QString, kind);
    QFETCH(QString, detail);
    // The responder runs on the server's threads and reaches the gate through this pointer into
    // the service.
    Gate *gate = &m_service->gate;
    m_service->set_responder([kind, gate](int index, const QString &, httplib::Response &res) {
        // Every later query succeeds with 1000 cents, which gives 15.0.
        if (index > 0) {
            res.set_content(success_body(R"("loose-price":1000)"), "application/json");
        } else if (kind == "status") {
            // A 503 status with a success body must still count as a failed request.
            res.status = 503;
            res.set_content(R"({"status":"success","loose-price":1})", "application/json");
        } else if (kind == "not_json") {
            res.set_content("<html>busy</html>", "text/html");
        } else if (kind == "array") {
            res.set_content("[1,2]", "application/json");
        } else if (kind == "timeout") {
            // The first answer is held until the test opens the gate, so only the 200 ms time-out
            // lets the lookup move on.
            gate->wait();
            res.set_content(kNoMatch, "application/json");
        } else {
            res.set_content(R"({"loose-price":1})", "application/json");
        }
    });

    QElapsedTimer timer;
    timer.start();
    const auto price = fetch_card_price(luffy("Leader - Base"), std::nullopt, options(200));
    const qint64 elapsed = timer.elapsed();
    // Releases the blocked handler once the lookup has returned, so teardown does not wait on it.
    m_service->gate.open();

    // A failed request moves to the next query instead of ending the lookup.
    QCOMPARE(price, std::optional<double>(15.0));
    QCOMPARE(m_service->queries().size(), 2);
    QCOMPARE(m_lines.value(0), QStringLiteral("[PRICECHARTING] fetching: Monkey.D.Luffy base OP01-024 Romance Dawn"));
    if (detail.isEmpty()) {
        QCOMPARE(m_lines.value(1), QStringLiteral("[PRICECHARTING] error: missing"));
    } else {
        const QString prefix = "[PRICECHARTING] request error for Monkey.D.Luffy base OP01-024 Romance Dawn: ";
        QVERIFY2(m_lines.value(1).startsWith(prefix), qPrintable(m_lines.value(1)));
        QVERIFY2(m_lines.value(1).contains(detail), qPrintable(m_lines.value(1)));
    }
    QCOMPARE(m_lines.value(3), QStringLiteral("[PRICECHARTING] matched query: Monkey.D.Luffy OP01-024 Romance Dawn"));
    QVERIFY2(elapsed < 3000, qPrintable(QString::number(elapsed))); // the injected time-out, not the default
}

void TestPriceLookup::every_query_failing_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("failure"); // empty: the answer is "no price"

    // A transport or parse failure must be thrown with its reason.
    QTest::newRow("HTTP 500") << 500 << "oops" << "PriceCharting could not be asked: HTTP 500";
    QTest::newRow("not JSON") << 200 << "<html>" << "PriceCharting could not be asked: invalid JSON";
    // An error message other than no-product is also thrown as a failure.
    QTest::newRow("error about the key")
        << 200 << R"({"status":"error","error-message":"invalid token"})"
        << "PriceCharting could not be asked: invalid token";
    QTest::newRow("no such product")
        << 200 << R"({"status":"error","error-message":"No product matched"})" << "";
}

// A service that could not be asked is a failure with its reason; only the
// service's own "no such product" answer means no price.
void TestPriceLookup::every_query_failing()
{
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, failure);
    // Every query gets the same failing answer.
    m_service->set_responder([status, body](int, const QString &, httplib::Response &res) {
        res.status = status;
        res.set_content(body.toStdString(), "text/plain");
    });

    QString error;
    std::optional<double> price;
    try {
        // PriceLookupError is caught so the message can be checked; an uncaught exception would
        // fail the test.
        price = fetch_card_price(luffy("Leader"), std::nullopt, options());
    } catch (const PriceLookupError &e) {
        error = QString::fromUtf8(e.what());
    }
    QVERIFY(!price);
    if (failure.isEmpty())
        QVERIFY2(error.isEmpty(), qPrintable(error));
    else
        QVERIFY2(error.startsWith(failure), qPrintable(error));
    QVERIFY(!error.contains(kToken));
    // Every query is still sent even when the lookup will end with a thrown failure.
    QCOMPARE(m_service->request_count(), 3); // every query was still tried
    for (const QString &line : std::as_const(m_lines))
        QVERIFY(!line.contains("matched query"));
    // This call is outside the try, so an empty query list must give an empty result without
    // throwing.
    QVERIFY(!_fetch_pricecharting_json_for_queries({}, options()));
}

// Each token is paired with each echo, giving twelve rows. The second token contains characters
// that percent-encoding changes.
void TestPriceLookup::echoed_token_is_scrubbed_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("echo");    // where the service puts the token back
    QTest::addColumn<QVariant>("variant"); // invalid: raw price

    const QList<std::pair<const char *, QString>> tokens = {
        {"plain token", kToken},
        {"token needing escapes", QStringLiteral("k/y+z=Q w&\u00e4%41")},
    };
    // The echo name chooses where the answer repeats the token; only the graded price field row
    // needs a variant.
    const QList<std::pair<const char *, QVariant>> echoes = {
        {"error text", QVariant()},
        {"error quoting the address", QVariant()},
        {"error quoting it in lower-case escapes", QVariant()},
        {"error quoting it form-encoded", QVariant()},
        {"price field", QVariant()},
        {"graded price field", QVariant(QStringLiteral("PSA 10"))},
    };
    for (const auto &[token_name, token] : tokens) {
        for (const auto &[echo, variant] : echoes)
            QTest::addRow("%s, %s", token_name, echo) << token << QString::fromLatin1(echo) << variant;
    }
}

void TestPriceLookup::echoed_token_is_scrubbed()
{
    QFETCH(QString, token);
    QFETCH(QString, echo);
    QFETCH(QVariant, variant);
    // cleanup then checks the logs and the sent "t" values against this row's token.
    m_token = token;

    // The token is also spelled percent-encoded, with lower-case escapes, and form-encoded with
    // spaces as '+'. Each spelling must be absent from every line.
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(token));
    // The space is excluded from encoding and then replaced with '+', matching form encoding.
    QString form = QString::fromLatin1(QUrl::toPercentEncoding(token, " "));
    form.replace(QLatin1Char(' '), QLatin1Char('+'));
    const QStringList forms{token, encoded, encoded.toLower(), form};

    // The quoted text is the token in the spelling the row names, embedded in a plausible message.
    QString quoted;
    if (echo == QLatin1String("error quoting the address"))
        quoted = QStringLiteral("bad request /api/product?t=") + encoded + QStringLiteral("&q=x");
    else if (echo == QLatin1String("error quoting it in lower-case escapes"))
        quoted = QStringLiteral("bad t=") + encoded.toLower();
    else if (echo == QLatin1String("error quoting it form-encoded"))
        quoted = QStringLiteral("bad t=") + form;
    else
        quoted = QStringLiteral("invalid token ") + token;
    QJsonObject answer;
    // Price field rows put the quoted text into the field the lookup reads: manual-only-price
    // first for PSA 10, loose-price for a raw price. Being non-numeric, it yields no price.
    if (echo.contains(QLatin1String("price field"))) {
        answer.insert(QStringLiteral("status"), QStringLiteral("success"));
        answer.insert(variant.isValid() ? QStringLiteral("manual-only-price") : QStringLiteral("loose-price"), quoted);
    } else {
        answer.insert(QStringLiteral("status"), QStringLiteral("error"));
        answer.insert(QStringLiteral("error-message"), quoted);
    }
    answer_all(QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString());

    // An error answer about the request is a failure now; its text must be
    // as clean as the log lines.
    std::optional<double> price;
    try {
        price = fetch_card_price(luffy("Leader"), opt(variant), options());
    } catch (const PriceLookupError &e) {
        // The thrown text joins the log lines so the same scrubbing checks cover it.
        m_lines << QString::fromUtf8(e.what());
    }

    QVERIFY(!price);
    QVERIFY(m_service->request_count() > 0);
    int scrubbed = 0;
    for (const QString &line : std::as_const(m_lines)) {
        for (const QString &f : forms)
            QVERIFY2(!line.contains(f, Qt::CaseInsensitive), qPrintable(line));
        // At least one line must show the "***" marker, proving the token was replaced rather than
        // the line dropped.
        if (line.contains(QLatin1String("***")))
            ++scrubbed;
    }
    QVERIFY2(scrubbed > 0, qPrintable(m_lines.join(QLatin1Char('\n'))));
}

void TestPriceLookup::missing_token_sends_nothing_data()
{
    QTest::addColumn<bool>("from_config");
    QTest::addColumn<QVariant>("token"); // invalid: not configured
    // Both an empty configured key and an absent one must count as missing.
    QTest::newRow("configured empty") << true << QVariant("");
    QTest::newRow("not configured") << true << QVariant();
    QTest::newRow("empty option") << false << QVariant("");
}

void TestPriceLookup::missing_token_sends_nothing()
{
    QFETCH(bool, from_config);
    QFETCH(QVariant, token);

    // The global config is saved and restored before any assertion, because a failing QCOMPARE
    // returns early and would otherwise leave it changed for later tests.
    const Config saved = config();
    Config cfg = saved;
    cfg.pricecharting_api_key = opt(token);
    cfg.pricecharting_url = m_service->url();
    set_config(cfg);
    PriceChartingOptions o = options();
    // An invalid QVariant converts to an empty token here.
    o.token = token.toString();

    QString message;
    try {
        // The one-argument call reads the token and URL from the global config; the other path
        // uses the explicit options.
        if (from_config)
            fetch_card_price(pikachu_base1());
        else
            fetch_card_price(pikachu_base1(), QStringLiteral("PSA 9"), o);
    } catch (const PriceLookupError &e) {
        message = QString::fromUtf8(e.what());
    }
    set_config(saved);

    // A missing token is thrown before any request is sent or any log line is written.
    QCOMPARE(message, QStringLiteral("Missing PriceCharting token."));
    QCOMPARE(m_service->request_count(), 0);
    QVERIFY(m_lines.isEmpty());
}

// The rows show how the old price, the fetched price and an error give a status and the price to
// store.
void TestPriceLookup::classification_data()
{
    QTest::addColumn<QVariant>("old_price");
    QTest::addColumn<QVariant>("price");
    QTest::addColumn<QVariant>("error");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QVariant>("new_price");

    // An error wins even when a price was fetched, and no price is stored.
    QTest::newRow("error wins over a price") << QVariant(1.0) << QVariant(2.0) << QVariant("timeout") << "error"
                                             << QVariant();
    QTest::newRow("no price") << QVariant(1.0) << QVariant() << QVariant() << "no_price" << QVariant();
    // An absent old price is treated as 0, so a fetched 0 is unchanged.
    QTest::newRow("absent old is 0") << QVariant() << QVariant(0.0) << QVariant() << "unchanged" << QVariant(0.0);
    // Differences within a hundredth of a cent either way count as unchanged, but the fetched
    // price is still returned.
    QTest::newRow("within a hundredth of a cent") << QVariant(10.0) << QVariant(10.00005) << QVariant() << "unchanged"
                                                  << QVariant(10.00005);
    QTest::newRow("slightly below") << QVariant(10.0) << QVariant(9.99995) << QVariant() << "unchanged"
                                    << QVariant(9.99995);
    QTest::newRow("updated") << QVariant(10.0) << QVariant(10.5) << QVariant() << "updated" << QVariant(10.5);
    QTest::newRow("absent old, new price") << QVariant() << QVariant(3.0) << QVariant() << "updated" << QVariant(3.0);
    // A drop to 0 is an update, not a missing price.
    QTest::newRow("drop to zero") << QVariant(4.0) << QVariant(0.0) << QVariant() << "updated" << QVariant(0.0);
}

void TestPriceLookup::classification()
{
    QFETCH(QVariant, old_price);
    QFETCH(QVariant, price);
    QFETCH(QVariant, error);
    QFETCH(QString, status);
    QFETCH(QVariant, new_price);
    const auto as_price = [](const QVariant &v) {
        // An invalid QVariant stands for an absent price.
        return v.isValid() ? std::optional<double>(v.toDouble()) : std::nullopt;
    };

    const auto [got_status, got_price] = classify_price_fetch_result(as_price(old_price), as_price(price), opt(error));

    QCOMPARE(to_string(got_status), status);
    QCOMPARE(got_price, as_price(new_price));
}

void TestPriceLookup::snapshot_copies_card()
{
    Card c;
    c.name = QStringLiteral("Nami");
    c.card_number = QStringLiteral("16");
    c.rarity = QStringLiteral("Super Rare - Foil");
    c.set_id = QStringLiteral("op_OP01");
    Set set;
    set.set_id = QStringLiteral("op_OP01");
    set.set_name = QStringLiteral("Romance Dawn");
    // total and total_printed differ, so the check below shows which one the snapshot copies.
    set.total = 121;
    set.total_printed = 120;
    c.set = set;

    const PriceFetchSnapshot s = snapshot_card_for_price_fetch(c);
    QCOMPARE(s.name, c.name);
    QCOMPARE(s.card_number, c.card_number);
    QCOMPARE(s.rarity, c.rarity);
    QCOMPARE(s.set_id, c.set_id);
    QVERIFY(s.set);
    QCOMPARE(s.set->set_name, QStringLiteral("Romance Dawn"));
    // The snapshot takes total (121), not total_printed (120).
    QCOMPARE(s.set->total, std::optional<int>(121));

    // With set and number cleared, the snapshot must leave both disengaged, and the query shrinks
    // to the name plus "base".
    c.set.reset();
    c.card_number.reset();
    const PriceFetchSnapshot bare = snapshot_card_for_price_fetch(c);
    QVERIFY(!bare.set);
    QVERIFY(!bare.card_number);
    QCOMPARE(_price_queries_for_card(bare, std::nullopt), QStringList{"Nami base"});
}

void TestPriceLookup::concurrent_lookups_keep_their_answers()
{
    // Each card's price is its number in cents, so a crossed answer shows.
    m_service->set_responder([](int, const QString &query, httplib::Response &res) {
        // The third space-separated word of a query such as "Mew base 100/2000 Odd Set" is
        // "100/2000", and the part before the slash becomes the price in cents.
        const QString number = query.section(' ', 2, 2).section('/', 0, 0);
        res.set_content(success_body(R"("loose-price":)" + number.toUtf8()), "application/json");
    });
    const QList<int> numbers{100, 500, 1000, 52, 86, 346};
    // Each thread writes only its own pre-sized slot, so the vector needs no lock.
    std::vector<std::optional<double>> results(static_cast<size_t>(numbers.size()));
    // All threads share one options object, including the log callback that locks m_lines_mutex.
    const PriceChartingOptions o = options();
    std::vector<std::thread> threads;
    for (qsizetype i = 0; i < numbers.size(); ++i) {
        // i is captured by value so each thread keeps its own index; the rest is captured by
        // reference and outlives the joins.
        threads.emplace_back([&, i] {
            const auto c = card("Mew", QString::number(numbers[i]), "x", "Odd Set", 2000);
            results[static_cast<size_t>(i)] = fetch_card_price(c, std::nullopt, o);
        });
    }
    for (auto &t : threads)
        t.join();

    for (qsizetype i = 0; i < numbers.size(); ++i)
        QCOMPARE(results[static_cast<size_t>(i)], std::optional<double>(torva::cents_to_shop_price(numbers[i])));
    // One request per card, since each card's first query matches.
    QCOMPARE(m_service->request_count(), numbers.size());
}

// The tests need an event-loop-free QCoreApplication only, so no GUI is created.
QTEST_GUILESS_MAIN(TestPriceLookup)
#include "test_price_lookup.moc"
