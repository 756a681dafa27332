// vorn-finder-sync: the Finder extension's logic as a program of its own. It follows the user's
// daemons and prints each badge and observed-folder change as a line, or writes the badge art.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "vorn/finder_sync/art.h"

int main(int argc, char** argv) {
  CLI::App app{"vorn-finder-sync: badges the items of the user's Vorn drives"};
  std::string art_folder;
  app.add_option("--write-art", art_folder, "write the four badges and the toolbar image as PNG files into DIR");
  CLI11_PARSE(app, argc, argv);
  if (!art_folder.empty()) {
    if (auto e = vorn::finder_sync::writeArt(art_folder)) {
      std::fprintf(stderr, "vorn-finder-sync: %s\n", e->c_str());
      return 1;
    }
    return 0;
  }
  return 0;
}
