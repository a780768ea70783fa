// birdwriter: makes a BIRD file from a description, for tests and demos.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "sim/BirdWriter.h"
#include "sim/CommandLine.h"

namespace {

// Ends without a line break: main appends each breakage kind, space-separated, and then the
// newline.
const char kUsage[] =
    "usage: birdwriter -o|--out OUT.bird [--break KIND] [--image] [DESCRIPTION]\n"
    "--image writes the unpacked image instead of the file.\n"
    "Reads the description from the file named, or from standard input. One block per line:\n"
    "  info BUILD VERSION SERIAL MODEL      information block (each field padded to 16)\n"
    "  loader ADDRESS PAYLOAD [flags=N]     loader block\n"
    "  firmware ADDRESS PAYLOAD [flags=N]   firmware block\n"
    "  offsets SERIAL_ADDRESS DESCRIPTOR_ADDRESS\n"
    "  start ADDRESS                        start-address block\n"
    "  block TYPE PAYLOAD [flags=N]         any other block\n"
    "  count N                              declared block count (default: the real one)\n"
    "  version N                            format version (default 0x0101)\n"
    "  key W0 W1 W2 W3                      encode the firmware payloads for the LPC chip with this\n"
    "                                       fingerprint (hexadecimal words), the firmware at\n"
    "                                       address 0 with its boot checksum at 0x1C\n"
    "PAYLOAD is hex:0011AA, text:abc, zero:N, code:N[:SEED] or file:PATH.\n"
    "KIND is one of:";

}  // namespace

int main(int argc, char** argv) {
  std::string out, breakage = "none", input;
  bool image_only = false;
  std::string usage = kUsage;
  for (const auto& name : birdsim::BreakageNames()) usage += " " + name;
  usage += "\n";
  simcli::CommandLine arguments("birdwriter", usage);
  arguments.Value("out", [&](const std::string& v) { out = v; }, 'o')
      .Value("break", [&](const std::string& v) { breakage = v; })
      .Flag("image", [&] { image_only = true; });
  // A status of zero or more ends the program at once with that status; otherwise any words left
  // after the options are the description's path, read through Remaining.
  if (const int status = arguments.Parse(argc, argv, simcli::CommandLine::Rest::Operands); status >= 0) return status;
  if (arguments.Remaining().size() > 1) return arguments.Refuse("one description at most");
  if (out.empty()) return arguments.Refuse("-o names the file to write");
  // With no path, the description is read from standard input.
  if (!arguments.Remaining().empty()) input = arguments.Remaining().front();
  try {
    std::stringstream text;
    if (input.empty()) {
      // The whole description is read into memory before BirdImage::Parse sees any of it.
      text << std::cin.rdbuf();
    } else {
      std::ifstream in(input);
      if (!in) throw std::invalid_argument("cannot read " + input);
      text << in.rdbuf();
    }
    const birdsim::BirdImage image = birdsim::BirdImage::Parse(text.str());
    const birdsim::Breakage kind = birdsim::ParseBreakage(breakage);
    // --image writes the unpacked bytes from Image straight to the file, truncating it; otherwise
    // WriteTo makes the file.
    if (image_only) {
      const birdsim::Bytes bytes = image.Image(kind);
      std::ofstream file(out, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      // The stream state is checked once, after the write, so a file that could not be opened
      // fails here too.
      if (!file) throw std::runtime_error("cannot write " + out);
    } else {
      image.WriteTo(out, kind);
    }
  } catch (const std::exception& e) {
    // Unreadable input, a description or breakage kind that does not parse, and a failed write all
    // end here with status 1.
    std::cerr << "birdwriter: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
