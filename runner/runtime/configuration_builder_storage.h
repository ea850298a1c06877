// The storage step of the machine configuration's build, in a source of its
// own (configuration_builder_storage.cpp) so that no part of the build is a
// long compile.
#pragma once

#include "runner/runtime/configuration_builder.h"

namespace corvane::runtime {

// The boot disk, the additional disks and images, the installer disc, the
// guest-tools disc when it is wanted and, for Linux, the cloud-init seed.
void buildStorage(vz::VirtualMachineConfiguration& machine, const VMConfig& config, const VMStore& store,
                  const BuildOptions& options);

// Before a start writes anything into the bundle: the boot disk's images of
// ours (the disk of an "asif" VM, or its layers) opened read-only and their
// block maps read whole. One that is damaged, or isn't an image of ours,
// throws vz::diskImageOpenError's sentence; anything else (a missing file,
// a raw disk) is left to the start, which says it in its own words.
void checkBootDiskImages(const VMConfig& config, const VMStore& store);

}  // namespace corvane::runtime
