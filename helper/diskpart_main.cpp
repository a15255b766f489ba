// threadnest-diskpart: runs the drive helper's script against a disk.
#include "helper/block_disk_device.hpp"
#include "helper/programs.hpp"
#include "helper/system_disk_layer.hpp"

int main(int argc, char** argv) {
  return tn::helper::diskpart_program(argc, argv, tn::helper::system_disk_layer(), tn::helper::open_block_disk_device);
}
