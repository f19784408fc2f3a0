// The table's facts: notes, units, codes, roles, time, symbols, cell notes
// and hierarchies, read from hand-written fixtures through info(), in the
// chosen language and character set; and the Arrow schema's metadata.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cubeflat/cubeflat.h"
#include "cubeflat/metadata/time_periods.h"
#include "cubeflat/writers/arrow_abi.h"

namespace {

using Info = cubeflat::Info;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Positions = std::vector<std::optional<std::size_t>>;

// Runs info() on an in-memory stream, so each test sees only the statements of its own fixture;
// the language and encoding arguments go straight into the Options that info() reads.
Info info_of(const std::string& px, const std::string& language = "",
             const std::string& encoding = "") {
  std::istringstream in(px);
  cubeflat::Options options;
  options.language = language;
  options.encoding = encoding;
  return cubeflat::info(in, options);
}

// Every table fact, a note of each kind and the special-value meanings.
const std::string TABLE_PX =
    "AXIS-VERSION=\"2013\";\n"
    "CHARSET=\"ANSI\";\n"
    "CREATION-DATE=\"20240131 09:00\";\n"
    "DECIMALS=1;\n"
    "SHOWDECIMALS=0;\n"
    "MATRIX=\"POP01\";\n"
    "TABLEID=\"tab-01\";\n"
    "SUBJECT-CODE=\"BE\";\n"
    "SUBJECT-AREA=\"Population\";\n"
    "COPYRIGHT=YES;\n"
    "DESCRIPTION=\"Population by region\";\n"
    "TITLE=\"Population \"\n"
    "\"by region\";\n"
    "CONTENTS=\"Population\";\n"
    "UNITS=\"persons\";\n"
    "STUB=\"region\";\n"
    "VALUES(\"region\")=\"North\",\"South\";\n"
    "LAST-UPDATED=\"20240201 10:00\";\n"
    "NEXT-UPDATE=\"20250201\";\n"
    "REFPERIOD=\"31 December\";\n"
    "STOCKFA=\"S\";\n"
    "CONTACT=\"A. Person#Phone 1\";\n"
    "LINK=\"https://example.org/pop\";\n"
    "SOURCE=\"Office\";\n"
    "NOTEX=\"Read this; always.\";\n"
    "NOTE=\"Optional \" \"note\";\n"
    "DATASYMBOL1=\"not available\";\n"
    "DATASYMBOL3=\"confidential\";\n"
    "DATASYMBOLNIL=\"nil\";\n"
    "DATASYMBOLSUM=\"sum\";\n"
    "DATA=\n1 2;\n";

// The fixture sets every table-level keyword once, so a missing, renamed or reordered key in
// info.table shows as a mismatch of the whole list.
TEST(TableFacts, TableFactsNotesAndSymbols) {
  const Info info = info_of(TABLE_PX);
  // The expected order differs from the fixture's statement order (AXIS-VERSION comes first in the
  // file, axis_version near the end here), so this pins the order info() gives, not the file's.
  // The title's two quoted pieces, split over lines, join to one text.
  EXPECT_EQ(info.table, (Pairs{{"title", "Population by region"},
                               {"description", "Population by region"},
                               {"contents", "Population"},
                               {"units", "persons"},
                               {"source", "Office"},
                               {"matrix", "POP01"},
                               {"table_id", "tab-01"},
                               {"subject_code", "BE"},
                               {"subject_area", "Population"},
                               {"creation_date", "20240131 09:00"},
                               {"last_updated", "20240201 10:00"},
                               {"next_update", "20250201"},
                               {"copyright", "YES"},
                               {"contact", "A. Person#Phone 1"},
                               {"link", "https://example.org/pop"},
                               {"axis_version", "2013"},
                               {"decimals", "1"},
                               {"show_decimals", "0"}}));
  // Notes keep the file's order: NOTEX comes before NOTE in the fixture, so the mandatory note is
  // first. The X form is what sets mandatory.
  ASSERT_EQ(info.notes.size(), 2u);
  EXPECT_EQ(info.notes[0].text, "Read this; always.");
  EXPECT_TRUE(info.notes[0].mandatory);
  // The two quoted pieces, "Optional " and "note", separated by a blank, join without anything
  // between them.
  EXPECT_EQ(info.notes[1].text, "Optional note");
  EXPECT_FALSE(info.notes[1].mandatory);
  // Each DATASYMBOL statement becomes a pair of the data mark and its meaning: DATASYMBOL1 pairs
  // with one dot, DATASYMBOL3 with three, NIL with a dash, SUM with the word itself.
  EXPECT_EQ(info.symbols, (Pairs{{".", "not available"},
                                 {"...", "confidential"},
                                 {"-", "nil"},
                                 {"sum", "sum"}}));
  // Without CONTVARIABLE the table has one measure, from its own keywords.
  ASSERT_EQ(info.measures.size(), 1u);
  // The single measure takes its label from CONTENTS, its unit from UNITS, its decimals from
  // DECIMALS and its period, stock/flow and update time from REFPERIOD, STOCKFA and LAST-UPDATED.
  const Info::Measure& m = info.measures[0];
  // No contents dimension means no value position, so value stays empty.
  EXPECT_FALSE(m.value.has_value());
  EXPECT_EQ(m.label, "Population");
  EXPECT_EQ(m.unit, "persons");
  EXPECT_EQ(m.decimals, 1);
  EXPECT_EQ(m.reference_period, "31 December");
  EXPECT_EQ(m.stock_flow, "S");
  EXPECT_EQ(m.last_updated, "20240201 10:00");
  // The fixture has no CONTVARIABLE, no TIMEVAL and no VARIABLE-TYPE, so neither special dimension
  // is chosen.
  EXPECT_FALSE(info.contents_dimension.has_value());
  EXPECT_FALSE(info.time_dimension.has_value());
}

// Per dimension: code, type, role, elimination, notes, time, value notes,
// precision; per content value its unit and decimals; cell notes.
const std::string DIMENSIONS_PX =
    "CHARSET=\"ANSI\";\n"
    "DECIMALS=0;\n"
    "UNITS=\"number\";\n"
    "STUB=\"region\",\"measure\";\n"
    "HEADING=\"year\";\n"
    "CONTVARIABLE=\"measure\";\n"
    "VALUES(\"region\")=\"Total\",\"North\",\"South\";\n"
    "CODES(\"region\")=\"T\",\"N\",\"S\";\n"
    "VALUES(\"measure\")=\"Births\",\"Rate\";\n"
    "CODES(\"measure\")=\"B\",\"R\";\n"
    "VALUES(\"year\")=\"2023\",\"2024\";\n"
    "VARIABLECODE(\"region\")=\"REG\";\n"
    "VARIABLE-TYPE(\"region\")=\"G\";\n"
    "MAP(\"region\")=\"regions\";\n"
    "ELIMINATION(\"region\")=\"Total\";\n"
    "ELIMINATION(\"year\")=NO;\n"
    "TIMEVAL(\"year\")=TLIST(A1),\"2023\",\"2024\";\n"
    "NOTE(\"region\")=\"Borders of 2024.\";\n"
    "NOTEX(\"region\")=\"Must read.\";\n"
    "VALUENOTE(\"region\",\"North\")=\"Without islands.\";\n"
    "VALUENOTEX(\"year\",\"2024\")=\"Preliminary.\";\n"
    "HIERARCHIES(\"region\")=\"Total\",\"Total\":\"North\",\"Total\":\"South\";"
    "\n"
    "HIERARCHYNAMES(\"region\")=\"country\",\"part\";\n"
    "UNITS(\"Births\")=\"persons\";\n"
    "UNITS(\"Rate\")=\"per mille\";\n"
    "REFPERIOD(\"Births\")=\"calendar year\";\n"
    "CFPRICES(\"Rate\")=\"C\";\n"
    "PRECISION(\"measure\",\"Rate\")=2;\n"
    "CELLNOTE(\"*\",\"Rate\",\"2024\")=\"Revised.\";\n"
    "CELLNOTEX(\"S\",\"*\",\"*\")=\"Estimated.\";\n"
    "CELLNOTE(\"Nowhere\",\"*\",\"*\")=\"Names no value: left out.\";\n"
    "DATA=\n1 2 3 4 5 6 7 8 9 10 11 12;\n";

// Dimensions come in STUB order, then HEADING order: region 0, measure 1, year 2. Positions in the
// checks below count within that order.
TEST(TableFacts, DimensionsMeasuresAndCellNotes) {
  const Info info = info_of(DIMENSIONS_PX);
  ASSERT_EQ(info.dimensions.size(), 3u);
  const Info::Dimension& region = info.dimensions[0];
  EXPECT_EQ(region.code, "REG");
  EXPECT_EQ(region.type, "G");
  // The role follows from VARIABLE-TYPE "G", while type keeps the letter as written.
  EXPECT_EQ(region.role, "geo");
  EXPECT_EQ(region.map, "regions");
  EXPECT_EQ(region.elimination, "Total");
  // NOTE and NOTEX for the same dimension both land here, in file order, told apart only by
  // mandatory.
  ASSERT_EQ(region.notes.size(), 2u);
  EXPECT_EQ(region.notes[0].text, "Borders of 2024.");
  EXPECT_FALSE(region.notes[0].mandatory);
  EXPECT_TRUE(region.notes[1].mandatory);
  ASSERT_EQ(region.value_notes.size(), 1u);
  // Value notes point at a value by its position: North is the second entry of VALUES("region"),
  // so 1.
  EXPECT_EQ(region.value_notes[0].value, 1u);
  EXPECT_EQ(region.value_notes[0].note.text, "Without islands.");
  // From HIERARCHIES, "Total" stands alone as a root and "Total":"North", "Total":"South" make
  // both children of position 0; a root's parent is nullopt.
  EXPECT_EQ(region.parents, (Positions{std::nullopt, 0u, 0u}));
  EXPECT_EQ(region.hierarchy_names,
            (std::vector<std::string>{"country", "part"}));

  const Info::Dimension& measure = info.dimensions[1];
  EXPECT_EQ(measure.role, "metric");
  // PRECISION("measure","Rate") gives one entry: Rate is value 1 of measure, with 2 decimals.
  ASSERT_EQ(measure.precisions.size(), 1u);
  EXPECT_EQ(measure.precisions[0].value, 1u);
  EXPECT_EQ(measure.precisions[0].decimals, 2);

  const Info::Dimension& year = info.dimensions[2];
  // TIMEVAL makes year the time dimension even though it has no VARIABLE-TYPE.
  EXPECT_EQ(year.role, "time");
  EXPECT_EQ(year.time_frequency, "A1");
  EXPECT_EQ(year.time_values, (std::vector<std::string>{"2023", "2024"}));
  // ELIMINATION=NO is unquoted and is kept as the text NO.
  EXPECT_EQ(year.elimination, "NO");
  ASSERT_EQ(year.value_notes.size(), 1u);
  EXPECT_TRUE(year.value_notes[0].note.mandatory);

  // CONTVARIABLE names measure, which is dimension 1 in the STUB-then-HEADING order.
  EXPECT_EQ(info.contents_dimension, 1u);
  EXPECT_EQ(info.time_dimension, 2u);
  ASSERT_EQ(info.measures.size(), 2u);
  // With CONTVARIABLE, each value of the contents dimension is a measure, and value holds its
  // position: Births 0, Rate 1.
  EXPECT_EQ(info.measures[0].value, 0u);
  EXPECT_EQ(info.measures[0].label, "Births");
  EXPECT_EQ(info.measures[0].unit, "persons");
  EXPECT_EQ(info.measures[0].decimals, 0);  // DECIMALS
  EXPECT_EQ(info.measures[0].reference_period, "calendar year");
  EXPECT_EQ(info.measures[1].unit, "per mille");
  EXPECT_EQ(info.measures[1].decimals, 2);  // PRECISION wins
  EXPECT_EQ(info.measures[1].price_basis, "C");
  // REFPERIOD is given only for Births, so Rate has none.
  EXPECT_FALSE(info.measures[1].reference_period.has_value());

  // Three CELLNOTE statements, but only two notes: the one naming no existing region value is
  // dropped.
  ASSERT_EQ(info.cell_notes.size(), 2u);
  // The "*" in the region position becomes nullopt, a wildcard; Rate is value 1 of measure and
  // 2024 is value 1 of year.
  EXPECT_EQ(info.cell_notes[0].cell, (Positions{std::nullopt, 1u, 1u}));
  EXPECT_EQ(info.cell_notes[0].note.text, "Revised.");
  EXPECT_FALSE(info.cell_notes[0].note.mandatory);
  // A cell note may name a value by its code.
  EXPECT_EQ(info.cell_notes[1].cell,
            (Positions{2u, std::nullopt, std::nullopt}));
  // CELLNOTEX("S",...) names South by its code S, position 2 in region, and the X form makes the
  // note mandatory.
  EXPECT_TRUE(info.cell_notes[1].note.mandatory);
}

// Ranges are expanded step by step in the frequency's unit, keeping each end's written form and
// zero padding; where the ends cannot be counted between (no such period, two forms, or reversed),
// only the two ends are kept.
TEST(TableFacts, TimevalForms) {
  struct Case {
    const char* name;
    const char* statement;
    const char* frequency;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"list",
       "TIMEVAL(\"t\")=TLIST(Q1),\"20241\",\"20242\";",
       "Q1",
       {"20241", "20242"}},
      {"range of years",
       "TIMEVAL(\"t\")=TLIST(A1,\"1994\"-\"1996\");",
       "A1",
       {"1994", "1995", "1996"}},
      {"range with blanks",
       "TIMEVAL(\"t\")=TLIST(A1, \"1994\" - \"1995\");",
       "A1",
       {"1994", "1995"}},
      {"range of months",
       "TIMEVAL(\"t\")=TLIST(M1,\"2024M11\"-\"2025M02\");",
       "M1",
       {"2024M11", "2024M12", "2025M01", "2025M02"}},
      {"range of quarters without a letter",
       "TIMEVAL(\"t\")=TLIST(Q1,\"20234\"-\"20242\");",
       "Q1",
       {"20234", "20241", "20242"}},
      {"range of months without a letter",
       "TIMEVAL(\"t\")=TLIST(M1,\"202312\"-\"202401\");",
       "M1",
       {"202312", "202401"}},
      {"range of half-years",
       "TIMEVAL(\"t\")=TLIST(H1,\"2023H2\"-\"2024H2\");",
       "H1",
       {"2023H2", "2024H1", "2024H2"}},
      // Years keep the zeros they are written with.
      {"range of zero-padded years",
       "TIMEVAL(\"t\")=TLIST(A1,\"0001\"-\"0003\");",
       "A1",
       {"0001", "0002", "0003"}},
      {"range of zero-padded quarters",
       "TIMEVAL(\"t\")=TLIST(Q1,\"0999Q4\"-\"1000Q1\");",
       "Q1",
       {"0999Q4", "1000Q1"}},
      // ISO weeks: 2024 has 52, 2020 has 53.
      {"range of weeks",
       "TIMEVAL(\"t\")=TLIST(W1,\"2024W50\"-\"2025W02\");",
       "W1",
       {"2024W50", "2024W51", "2024W52", "2025W01", "2025W02"}},
      {"range over a 53rd week",
       "TIMEVAL(\"t\")=TLIST(W1,\"2020W52\"-\"2021W01\");",
       "W1",
       {"2020W52", "2020W53", "2021W01"}},
      // Not counted: the two ends as written.
      {"week the year lacks",
       "TIMEVAL(\"t\")=TLIST(W1,\"2024W53\"-\"2025W01\");",
       "W1",
       {"2024W53", "2025W01"}},
      {"weeks out of order",
       "TIMEVAL(\"t\")=TLIST(W1,\"2025W02\"-\"2024W50\");",
       "W1",
       {"2025W02", "2024W50"}},
      {"ends of two forms",
       "TIMEVAL(\"t\")=TLIST(Q1,\"2024Q1\"-\"2024K3\");",
       "Q1",
       {"2024Q1", "2024K3"}},
      {"ends out of order",
       "TIMEVAL(\"t\")=TLIST(A1,\"1996\"-\"1994\");",
       "A1",
       {"1996", "1994"}},
      {"zero-padded ends out of order",
       "TIMEVAL(\"t\")=TLIST(A1,\"0022\"-\"0020\");",
       "A1",
       {"0022", "0020"}},
      {"no such quarter",
       "TIMEVAL(\"t\")=TLIST(Q1,\"2024Q1\"-\"2024Q5\");",
       "Q1",
       {"2024Q1", "2024Q5"}},
      {"letter of another language",
       "TIMEVAL(\"t\")=TLIST(K),\"2024K1\";",
       "K",
       {"2024K1"}},
      // A statement that does not name the dimension is about nothing here.
      {"other dimension", "TIMEVAL(\"u\")=TLIST(A1),\"1\";", nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each statement is wrapped in a one-dimension table named t with one data value, so the
    // case's TIMEVAL is its only time information.
    const Info info =
        info_of(std::string("STUB=\"t\";\n") + c.statement + "\nDATA=\n1;\n");
    const Info::Dimension& t = info.dimensions.at(0);
    // A null frequency marks the case whose statement names another dimension: t then gets no time
    // facts and the table no time dimension.
    if (c.frequency == nullptr) {
      EXPECT_FALSE(t.time_frequency.has_value());
      EXPECT_FALSE(info.time_dimension.has_value());
    } else {
      EXPECT_EQ(t.time_frequency, c.frequency);
      EXPECT_EQ(t.role, "time");
      EXPECT_EQ(info.time_dimension, 0u);
    }
    // For that case the expected list is empty, so this also checks that no values leak from the
    // unrelated statement.
    EXPECT_EQ(t.time_values, c.values);
  }
}

// A quote inside a note's text, not followed by the next quoted piece, is
// the text's own; pieces split over lines are still joined.
TEST(TableFacts, NoteTextsKeepInnerQuotes) {
  // Each note is one statement placed before STUB, so it is a table note and the only note.
  struct Case {
    const char* name;
    const char* statement;
    const char* text;
  };
  const Case cases[] = {
      {"inner quotes", "NOTE=\"Por \"edad de la madre\" y sexo.\";",
       "Por \"edad de la madre\" y sexo."},
      {"inner quotes at the ends", "NOTE=\"\"Total\" counts all\";",
       "\"Total\" counts all"},
      {"an inner quote then a comma", "NOTE=\"the \"a\", then b\";",
       "the \"a\", then b"},
      {"pieces on two lines", "NOTE=\"part one, \"\n\"part two\";",
       "part one, part two"},
      {"pieces on one line", "NOTE=\"part one, \" \"part two\";",
       "part one, part two"},
      {"pieces with inner quotes", "NOTE=\"a \"b\" c, \"\n\"\"d\" e\";",
       "a \"b\" c, \"d\" e"},
      {"pieces between commas", "NOTE=\"a\",\"b\";", "ab"},
      {"not quoted", "NOTE=plain text;", "plain text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture appends a minimal table after the statement, so only the note's own parsing can
    // differ between cases.
    const Info info =
        info_of(std::string(c.statement) + "\nSTUB=\"t\";\nDATA=\n1;\n");
    ASSERT_EQ(info.notes.size(), 1u);
    EXPECT_EQ(info.notes[0].text, c.text);
  }
}

// The three words differ in case and form from the single letter of the earlier fixture, yet each
// maps to a role.
TEST(TableFacts, RoleFromVariableType) {
  const Info info = info_of(
      "STUB=\"a\",\"b\",\"c\";\n"
      "VARIABLE-TYPE(\"a\")=\"Time\";\n"
      "VARIABLE-TYPE(\"b\")=\"content\";\n"
      "VARIABLE-TYPE(\"c\")=\"Geographical\";\n"
      "DATA=\n1;\n");
  EXPECT_EQ(info.dimensions[0].role, "time");
  EXPECT_EQ(info.dimensions[1].role, "metric");
  EXPECT_EQ(info.dimensions[2].role, "geo");
  // VARIABLE-TYPE alone, with no TIMEVAL, is enough to make a dimension the time dimension.
  EXPECT_EQ(info.time_dimension, 0u);
}

// The chosen language's statements win; where it has none, the default
// language's statement of the same dimension or value stands, decoded.
const std::string LANGUAGES_PX =
    "CHARSET=\"ANSI\";\n"
    "CODEPAGE=\"windows-1252\";\n"
    "LANGUAGE=\"fi\";\n"
    "LANGUAGES=\"fi\",\"en\";\n"
    "TITLE=\"V\xE4kiluku\";\n"
    "TITLE[en]=\"Population\";\n"
    "NOTE=\"Huom\";\n"
    "STUB=\"alue\",\"vuosi\";\n"
    "STUB[en]=\"area\",\"year\";\n"
    "VALUES(\"alue\")=\"Koko maa\",\"\xC5land\";\n"
    "VALUES[en](\"area\")=\"Whole country\",\"Aland\";\n"
    "VALUES(\"vuosi\")=\"2024\";\n"
    "VARIABLECODE(\"alue\")=\"ALUE\";\n"
    "VALUENOTE(\"alue\",\"\xC5land\")=\"Ahvenanmaa \xE4\";\n"
    "VALUENOTE[en](\"area\",\"Whole country\")=\"All of it\";\n"
    "ELIMINATION(\"alue\")=\"Koko maa\";\n"
    "ELIMINATION[en](\"area\")=\"Whole country\";\n"
    "TIMEVAL(\"vuosi\")=TLIST(A1),\"2024\";\n"
    "DATA=\n1 2;\n";

// The fixture has Finnish as LANGUAGE and English as an extra language, with English statements
// only for some keywords, so each lookup shows whether the chosen or the default statement was
// used.
TEST(TableFacts, ChosenLanguageFallsBackToTheDefault) {
  // With encoding "auto" the CODEPAGE applies: the single windows-1252 byte of the title comes out
  // as a two-byte UTF-8 sequence.
  const Info fi = info_of(LANGUAGES_PX, "", "auto");
  EXPECT_EQ(fi.table.at(0),
            (std::pair<std::string, std::string>("title", "V\xC3\xA4kiluku")));
  ASSERT_EQ(fi.dimensions[0].value_notes.size(), 1u);
  // The Finnish value note names the second region value, so its position is 1.
  EXPECT_EQ(fi.dimensions[0].value_notes[0].value, 1u);
  EXPECT_EQ(fi.dimensions[0].value_notes[0].note.text, "Ahvenanmaa \xC3\xA4");
  EXPECT_EQ(fi.dimensions[0].elimination, "Koko maa");

  // The same fixture read in English: texts with an [en] statement come from it, the rest from the
  // default language.
  const Info en = info_of(LANGUAGES_PX, "en", "auto");
  EXPECT_EQ(en.table.at(0),
            (std::pair<std::string, std::string>("title", "Population")));
  EXPECT_EQ(en.notes.at(0).text, "Huom");  // no English note
  const Info::Dimension& area = en.dimensions[0];
  EXPECT_EQ(area.name, "area");
  // No VARIABLECODE[en] exists; the Finnish statement for alue applies because area stands in the
  // same STUB position.
  EXPECT_EQ(area.code, "ALUE");  // the default statement, by position
  EXPECT_EQ(area.elimination, "Whole country");
  ASSERT_EQ(area.value_notes.size(), 1u);
  // The English value note names Whole country, the first value of VALUES[en], so position 0.
  EXPECT_EQ(area.value_notes[0].value, 0u);
  EXPECT_EQ(area.value_notes[0].note.text, "All of it");
  // The default language's time statement names its dimension there.
  EXPECT_EQ(en.dimensions[1].time_frequency, "A1");
  EXPECT_EQ(en.time_dimension, 1u);
}

// A name with "=" or ")" inside quotes does not cut the statement short.
TEST(TableFacts, QuotedNamesHoldSyntax) {
  // Every statement quotes a name with "=", ")", "(" or ";" inside; a parser that split on those
  // before the closing quote would lose the value note or cut its text.
  const Info info = info_of(
      "STUB=\"a=b (c)\";\n"
      "VALUES(\"a=b (c)\")=\"x);y\";\n"
      "VALUENOTE(\"a=b (c)\",\"x);y\")=\"n=1;\";\n"
      "DATA=\n1;\n");
  ASSERT_EQ(info.dimensions[0].value_notes.size(), 1u);
  EXPECT_EQ(info.dimensions[0].value_notes[0].note.text, "n=1;");
}

// Decoding an ArrowSchema's metadata: count, then length-prefixed keys and
// values.
std::map<std::string, std::string> metadata_of(const char* metadata) {
  // Reads the Arrow C data interface metadata layout: an int32 pair count, then for each pair an
  // int32 key length, the key bytes, an int32 value length and the value bytes, in native byte
  // order.
  std::map<std::string, std::string> pairs;
  // A schema without metadata has a null pointer here, which reads as an empty map.
  if (metadata == nullptr) return pairs;
  // memcpy reads the int32 from a position with no alignment guarantee; the pointer then moves
  // past it. Example: one pair "px" starts with count 1, then length 2 and the two key bytes.
  const auto next_int = [&metadata] {
    std::int32_t n = 0;
    std::memcpy(&n, metadata, sizeof n);
    metadata += sizeof n;
    return static_cast<std::size_t>(n);
  };
  // The pair count is read once and the loop runs that many times, each pass moving the pointer
  // past one key and one value.
  for (std::size_t n = next_int(); n > 0; --n) {
    const std::size_t key_size = next_int();
    std::string key(metadata, key_size);
    metadata += key_size;
    const std::size_t value_size = next_int();
    pairs[key] = std::string(metadata, value_size);
    metadata += value_size;
  }
  return pairs;
}

TEST(TableFacts, ArrowSchemaCarriesTheFacts) {
  std::istringstream in(DIMENSIONS_PX);
  // The schema is built from the fixture without reading data, so its metadata must already hold
  // every fact of the table.
  cubeflat::BatchReader reader(in, cubeflat::Options{});
  ArrowSchema schema{};
  reader.schema(&schema);
  const auto table = metadata_of(schema.metadata);
  ASSERT_EQ(table.count("px"), 1u);
  const std::string& px = table.at("px");
  // In the schema's JSON the contents and time dimensions are given by name, not by the positions
  // info() uses.
  EXPECT_NE(px.find("\"contents_dimension\":\"measure\""), std::string::npos);
  EXPECT_NE(px.find("\"time_dimension\":\"year\""), std::string::npos);
  EXPECT_NE(px.find("{\"code\":\"R\",\"label\":\"Rate\",\"unit\":\"per "
                    "mille\",\"decimals\":2,\"price_basis\":\"C\"}"),
            std::string::npos);
  // A cell note's cell uses value codes, with null for the wildcard position.
  EXPECT_NE(px.find("{\"cell\":[null,\"R\",\"2024\"],\"text\":\"Revised.\","
                    "\"mandatory\":false}"),
            std::string::npos);
  // Four children: region, measure, year, then the value column.
  ASSERT_EQ(schema.n_children, 4);
  EXPECT_EQ(metadata_of(schema.children[0]->metadata),
            (std::map<std::string, std::string>{
                {"code", "REG"},
                {"type", "G"},
                {"role", "geo"},
                {"elimination", "Total"},
                {"notes",
                 "[{\"text\":\"Borders of 2024.\",\"mandatory\":false},"
                 "{\"text\":\"Must read.\",\"mandatory\":true}]"}}));
  // year has no code, type or notes, so only role, elimination and time frequency appear; its
  // value note is not in this column metadata.
  EXPECT_EQ(
      metadata_of(schema.children[2]->metadata),
      (std::map<std::string, std::string>{
          {"role", "time"}, {"elimination", "NO"}, {"time_frequency", "A1"}}));
  // Two contents: no single unit for the value column.
  EXPECT_EQ(schema.children[3]->metadata, nullptr);
  // The schema holds its memory until release is called; it is released before the same struct is
  // filled again below.
  schema.release(&schema);

  std::istringstream one(TABLE_PX);
  cubeflat::BatchReader single(one, cubeflat::Options{});
  single.schema(&schema);
  // With one measure, the value column (child 1 after the one dimension) carries the table's unit
  // and decimals.
  EXPECT_EQ(metadata_of(schema.children[1]->metadata),
            (std::map<std::string, std::string>{{"unit", "persons"},
                                                {"decimals", "1"}}));
  // region in this fixture has no code, type, notes or other facts, so its column gets no metadata
  // at all.
  EXPECT_EQ(schema.children[0]->metadata, nullptr);
  schema.release(&schema);
}

}  // namespace

namespace {

// Each case is a period code and a TLIST frequency; a null date means period_start must return no
// value, as for impossible periods, short years, a mismatched form or an unknown unit.
TEST(TimePeriods, FirstDayOfEachForm) {
  struct Case {
    const char* code;
    const char* frequency;
    const char* date;  // nullptr: not a period of that frequency
  };
  const Case cases[] = {
      {"2024", "A1", "2024-01-01"},
      {"1964", "A", "1964-01-01"},
      {"2024", "\xC3\x85", "2024-01-01"},  // Å, UTF-8
      {"2024", "\xC5", "2024-01-01"},      // Å, Latin-1
      {"2024H2", "H1", "2024-07-01"},
      {"20242", "H1", "2024-07-01"},
      {"2024T3", "T1", "2024-09-01"},
      {"2024Q1", "Q1", "2024-01-01"},
      {"20244", "Q1", "2024-10-01"},
      {"2024K2", "K", "2024-04-01"},
      {"2024 Q3", "Q1", "2024-07-01"},
      {"2024M01", "M1", "2024-01-01"},
      {"202412", "M1", "2024-12-01"},
      {"2024W01", "W1", "2024-01-01"},  // 2024 begins on a Monday
      {"2021W01", "W1", "2021-01-04"},  // ISO week 1 holds January 4th
      {"2020W53", "W1", "2020-12-28"},
      {"2021W53", "W1", nullptr},  // 2021 has 52 weeks
      {"20240131", "D1", "2024-01-31"},
      {"2024-02-29", "D1", "2024-02-29"},
      {"20230229", "D1", nullptr},
      {"1969", "A1", "1969-01-01"},  // before the epoch
      {"2024Q5", "Q1", nullptr},
      {"2024M13", "M1", nullptr},
      {"2024", "Q1", nullptr},
      {"20241", "A1", nullptr},
      {"24Q1", "Q1", nullptr},
      {"2024Q1", "X1", nullptr},  // unknown unit
      {"2024*1", "Q1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.frequency);
    // period_start returns a day count, empty when the code is no period of the frequency;
    // iso_date turns the count back into YYYY-MM-DD.
    const auto days = cubeflat_detail::period_start(c.code, c.frequency);
    if (c.date == nullptr) {
      EXPECT_FALSE(days.has_value());
    } else {
      ASSERT_TRUE(days.has_value());
      EXPECT_EQ(cubeflat_detail::iso_date(*days), c.date);
    }
  }
  // Days count from 1970-01-01, so that year's first day is day 0; the 1969 case above needs
  // negative counts.
  EXPECT_EQ(cubeflat_detail::period_start("1970", "A1"), 0);
}

}  // namespace

namespace {

// The dates of a time dimension, in the head columns and the last ones.
TEST(TimePeriods, BatchReaderAddsTheDateColumn) {
  // Runs with month as stub and as heading, since the date column must follow the time dimension
  // wherever it stands.
  for (const bool time_last : {false, true}) {
    SCOPED_TRACE(time_last ? "time last" : "time first");
    const std::string px =
        std::string(time_last ? "STUB=\"sex\";\nHEADING=\"month\";\n"
                              : "STUB=\"month\";\nHEADING=\"sex\";\n") +
        "VALUES(\"month\")=\"2024M12\",\"2025M01\";\n"
        "VALUES(\"sex\")=\"men\",\"women\";\n"
        "TIMEVAL(\"month\")=TLIST(M1),\"2024M12\",\"2025M01\";\n"
        "DATA=\n1 2\n3 4;\n";
    std::istringstream in(px);
    cubeflat::Options options;
    options.time = cubeflat::Options::Time::date;
    cubeflat::BatchReader reader(in, options, 3);
    ArrowSchema schema{};
    reader.schema(&schema);
    // The date column comes right after the time dimension's column: month at 0 puts the date at
    // 1; sex at 0 and month at 1 put it at 2.
    const std::size_t date_column = time_last ? 2 : 1;
    ASSERT_EQ(schema.n_children, 4);
    EXPECT_STREQ(schema.children[date_column]->name, "month_date");
    // "tdD" is Arrow's date32 format, days since 1970-01-01, the same count period_start gives.
    EXPECT_STREQ(schema.children[date_column]->format, "tdD");
    // Dates are plain values, not dictionary-encoded like label columns may be.
    EXPECT_EQ(schema.children[date_column]->dictionary, nullptr);
    schema.release(&schema);
    const std::int32_t dec = 20058;  // 2024-12-01
    const std::int32_t jan = 20089;  // 2025-01-01
    // The stub varies slowest: with month as stub each date repeats for both sexes; as heading the
    // dates alternate. The two values are 31 days apart, 20089 - 20058, the length of December.
    const std::vector<std::int32_t> expected =
        time_last ? std::vector<std::int32_t>{dec, jan, dec, jan}
                  : std::vector<std::int32_t>{dec, dec, jan, jan};
    std::vector<std::int32_t> dates;
    ArrowArray batch{};
    // Dates are gathered across every batch the reader hands out, so the result does not depend on
    // how rows split into batches.
    while (reader.next(&batch)) {
      const auto* days = static_cast<const std::int32_t*>(
          batch.children[date_column]->buffers[1]);
      dates.insert(dates.end(), days, days + batch.length);
      batch.release(&batch);
    }
    EXPECT_EQ(dates, expected);
  }
}

// The CSV has the dates as "YYYY-MM-DD" where the Arrow table has its date
// column: after the time dimension's own columns, also when it is the last
// dimension (whose texts are kept ready per position) or the only column.
TEST(TimePeriods, CsvWritesTheDatesAfterTheTimeColumns) {
  // Each case fixes where month stands and whether codes and labels are written; the dates always
  // follow the month's own columns, or stand alone when neither codes nor labels are written.
  struct Case {
    bool time_last;
    bool codes;
    bool labels;
    const char* csv;
  };
  const Case cases[] = {
      {false, false, true,
       "month,month_date,sex,value\n"
       "Dec 2024,2024-12-01,men,1\nDec 2024,2024-12-01,\"wo,men\",2\n"
       "Jan 2025,2025-01-01,men,3\nJan 2025,2025-01-01,\"wo,men\",4\n"},
      {true, false, true,
       "sex,month,month_date,value\n"
       "men,Dec 2024,2024-12-01,1\nmen,Jan 2025,2025-01-01,2\n"
       "\"wo,men\",Dec 2024,2024-12-01,3\n\"wo,men\",Jan 2025,2025-01-01,4\n"},
      {true, true, true,
       "sex_code,sex_label,month_code,month_label,month_date,value\n"
       "m,men,2024M12,Dec 2024,2024-12-01,1\nm,men,2025M01,Jan "
       "2025,2025-01-01,2\n"
       "w,\"wo,men\",2024M12,Dec 2024,2024-12-01,3\n"
       "w,\"wo,men\",2025M01,Jan 2025,2025-01-01,4\n"},
      {false, false, false,
       "month_date,value\n2024-12-01,1\n2024-12-01,2\n2025-01-01,3\n"
       "2025-01-01,4\n"},
      {true, false, false,
       "month_date,value\n2024-12-01,1\n2025-01-01,2\n2024-12-01,3\n"
       "2025-01-01,4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    // The sex label "wo,men" holds a comma, so the expected CSV quotes it; the month codes are the
    // TIMEVAL codes that give the dates.
    const std::string px =
        std::string(c.time_last ? "STUB=\"sex\";\nHEADING=\"month\";\n"
                                : "STUB=\"month\";\nHEADING=\"sex\";\n") +
        "VALUES(\"month\")=\"Dec 2024\",\"Jan 2025\";\n"
        "CODES(\"month\")=\"2024M12\",\"2025M01\";\n"
        "VALUES(\"sex\")=\"men\",\"wo,men\";\n"
        "CODES(\"sex\")=\"m\",\"w\";\n"
        "TIMEVAL(\"month\")=TLIST(M1),\"2024M12\",\"2025M01\";\n"
        "DATA=\n1 2\n3 4;\n";
    cubeflat::Options options;
    options.time = cubeflat::Options::Time::date;
    options.include_codes = c.codes;
    options.include_labels = c.labels;
    std::istringstream in(px);
    std::ostringstream out;
    // The date option reaches the CSV through the same Options as the batch reader, so both
    // outputs are checked with one setting.
    cubeflat::convert_stream_binary(in, out, options);
    EXPECT_EQ(out.str(), c.csv);
  }
}

TEST(TimePeriods, BatchReaderRefusesWhatIsNoPeriod) {
  // One table has no time dimension at all; the other has a TIMEVAL value that is no quarter, so
  // period_start finds no date for it.
  const std::pair<const char*, const char*> cases[] = {
      {"STUB=\"a\";\nDATA=\n1;\n",
       "No time dimension in PX file (no TIMEVAL, no VARIABLE-TYPE of time)"},
      {"STUB=\"q\";\nVALUES(\"q\")=\"2024Q1\",\"2024Q5\";\n"
       "TIMEVAL(\"q\")=TLIST(Q1),\"2024Q1\",\"2024Q5\";\nDATA=\n1 2;\n",
       "Time code is not a period of TLIST(Q1): '2024Q5' of dimension 'q'"},
  };
  for (const auto& [px, message] : cases) {
    SCOPED_TRACE(message);
    std::istringstream in(px);
    cubeflat::Options options;
    options.time = cubeflat::Options::Time::date;
    try {
      // The reader checks the dates while it is built, so the constructor itself must throw.
      cubeflat::BatchReader reader(in, options);
      ADD_FAILURE() << "no error";
    } catch (const cubeflat::Error& e) {
      EXPECT_STREQ(e.what(), message);
      // Both refusals are of the format kind.
      EXPECT_EQ(e.kind(), cubeflat::ErrorKind::format);
    }
    // The CSV fails before its header.
    std::istringstream again(px);
    std::ostringstream out;
    try {
      // The CSV entry raises the same message as the reader for the same input.
      cubeflat::convert_stream_binary(again, out, options);
      ADD_FAILURE() << "no error";
    } catch (const cubeflat::Error& e) {
      EXPECT_STREQ(e.what(), message);
    }
    // The check comes before any output, so not even the header row is written.
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
