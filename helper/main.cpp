// threadnest-drive-helper: started elevated by the desktop program to format one USB disk.
#include "helper/programs.hpp"
#include "helper/system_disk_layer.hpp"

int main(int argc, char** argv) {
  return tn::helper::drive_helper_program(argc, argv, tn::helper::system_disk_layer());
}
