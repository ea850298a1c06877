// The cloudImages reply: the signed catalogue (or none), the templates made
// from cloud images with their users and sizes, and the cached macOS
// installers. Reads only; never fails.
#pragma once

#include "protocol/payloads/cloud_image_payloads.h"

namespace corvane::service {

// Reads the catalogue, the library and the installer folders afresh.
CloudImagesPayload handleCloudImages();

}  // namespace corvane::service
