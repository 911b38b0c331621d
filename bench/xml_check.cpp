// The XML body check against expat, the parser it replaced: time per
// document for a few kinds of body, as the median of several rounds with the
// spread (min..max), and the ratio of the medians.
//
//   bench_xml_check [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/xml/differential/reference.h"

namespace {

// Each item holds an entity reference, a two-byte UTF-8 character, a CDATA section, a namespaced
// element, a comment and both quote styles, so the bytes grow with items while the mix stays the
// same.
std::string order(int items) {
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<order id=\"7\" xmlns:x=\"urn:x\">\n";
  for (int i = 0; i < items; ++i) {
    d += "  <item sku=\"A-" + std::to_string(i) + "\" qty='2'><name>Box &amp; lid caf\xC3\xA9</name>"
         "<x:note><![CDATA[<fragile>]]></x:note><!-- c --></item>\n";
  }
  return d + "</order>\n";
}

// The &#38; is resolved when the entity is declared, so its replacement text holds &amp;, which is
// resolved again at each of the refs references.
std::string entities(int refs) {
  std::string d = "<!DOCTYPE a [<!ENTITY e '<b x=\"1\">text &#38;amp; more</b>'><!ATTLIST a y CDATA 'd'>]>\n<a>";
  for (int i = 0; i < refs; ++i) d += "&e;\n";
  return d + "</a>";
}

// Each level names the one below ten times, so l12 stands for 10^12 copies of "lol", 3 * 10^12
// bytes, from a document of a few hundred bytes. It can only be timed because parsing stops early.
std::string laughs() {
  std::string d = "<!DOCTYPE a [<!ENTITY l0 'lol'>";
  for (int i = 1; i <= 12; ++i) {
    d += "<!ENTITY l" + std::to_string(i) + " '";
    for (int j = 0; j < 10; ++j) d += "&l" + std::to_string(i - 1) + ";";
    d += "'>";
  }
  return d + "]><a>&l12;</a>";
}

template <class F>
double seconds(F&& f, int reps) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
  struct body {
    const char* name;
    std::string doc;
    // Calls averaged into one sample by seconds().
    int reps;
  } bodies[] = {
      {"order, small", order(450), 200},
      {"order, large", order(29000), 3},
      {"entity references", entities(1650), 100},
      {"billion laughs (stopped)", laughs(), 1},
  };
  std::printf("%-26s %8s %22s %22s %7s\n", "body", "bytes", "ours us (min..max)", "expat us (min..max)", "ratio");
  for (body& b : bodies) {
    // Agreement comes first: a body on which the verdicts differ ends the run with status 1 before
    // it is timed.
    if (orvex::xml::differential::Ours(b.doc) != orvex::xml::differential::Expat(b.doc)) {
      std::fprintf(stderr, "verdicts differ on %s\n", b.name);
      return 1;
    }
    std::vector<double> ours, expat;
    for (int r = 0; r < rounds; ++r) {
      // Alternated, so that drift on a shared machine hits both.
      ours.push_back(seconds([&] { (void)orvex::xml::CheckFirstElement(b.doc); }, b.reps) * 1e6);
      expat.push_back(seconds([&] { (void)orvex::xml::differential::Expat(b.doc); }, b.reps) * 1e6);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(expat.begin(), expat.end());
    // With 11 rounds this is index 5, with five samples on either side; an even count takes the
    // upper of the two middle ones.
    double mo = ours[ours.size() / 2], me = expat[expat.size() / 2];
    std::printf("%-26s %8zu %9.0f (%.0f..%.0f) %9.0f (%.0f..%.0f) %7.2f\n", b.name, b.doc.size(), mo, ours.front(),
                ours.back(), me, expat.front(), expat.back(), mo / me);
  }
  std::printf("%d rounds; ratio = ours / expat, medians\n", rounds);
  return 0;
}
