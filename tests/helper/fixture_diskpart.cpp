// Our diskpart over image files: the disks come from the map named by TN_FIXTURE_DISKS.
#include <cstdlib>

#include "helper/programs.hpp"
#include "tests/helper/fixture_disks.hpp"

int main(int argc, char** argv) {
  const char* map = std::getenv(tn::test::kFixtureDisksVariable);
  return tn::helper::diskpart_program(argc, argv,
                                      std::make_unique<tn::test::FixtureDiskLayer>(map != nullptr ? map : ""),
                                      tn::test::open_image_disk_device);
}
