// Templates from disk image files already on this machine (raw or qcow2,
// maybe in xz). A file is known by its SHA-256, so the same image added twice
// under any name gives one template per storage location; an image the
// signed catalogue lists by digest is named and recorded as the catalogue
// says. Progress: checking 0 to 0.1, unpacking 0.1 to 0.3, converting 0.3
// to 1.
#pragma once

#include <filesystem>
#include <string>

#include "service/images/cloud_templates.h"

namespace corvane::service {

// Digests the file ("Checking <file name>"), then, holding the importer's
// key lock "digest:<sha256>@<folder>", finds or makes the template. Throws
// the digest's file errors before any lock is taken, and the errors of
// templateForImage.
VMItem templateFromImageFile(const TemplateProgress& progress, const std::filesystem::path& file,
                             const std::filesystem::path& locationFolder, const std::string& fallbackName,
                             const TemplateCopier& copy);

// The work under the key lock: a twin in the location, else a twin anywhere
// placed there, else the file unpacked ("Unpacking <file name>") into the
// location's Templates/Downloads when it is xz and made into a template.
// The unpacked copy (never the given file) is removed on every way out.
VMItem templateForImage(const std::filesystem::path& locationFolder, const std::string& sha256,
                        const std::string& sha512, const std::filesystem::path& file, const TemplateProgress& progress,
                        const std::string& fallbackName, const TemplateCopier& copy);

// Removes `unpacked` unless it is `given`, then the location's
// Templates/Downloads when only .DS_Store is left. Never fails.
void removeImportLeftovers(const std::filesystem::path& unpacked, const std::filesystem::path& given,
                           const std::filesystem::path& locationFolder);

}  // namespace corvane::service
