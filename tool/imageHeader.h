// What an image file's header says about the image it holds, read without
// decoding it: enough to refuse an image too large to hold before any memory
// is spent on its pixels.
#pragma once

#include <cstdint>
#include <string>

namespace tarselTool {

struct ImageHeader {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    int channels = 0;       // as stored: 1 grey, 2 grey and alpha, 3 colour, 4 colour and alpha
    int bytesPerSample = 0; // 1, 2 or 4 (32-bit float)
    std::uint64_t pixels() const { return width * height; }
};

// Reads the header of the file at path, for every format that OpenCV decodes
// here: PNG, JPEG, BMP, TIFF, WebP, the PNM family, PFM, PAM, Radiance HDR, Sun
// raster, OpenEXR and JPEG 2000 (JP2 files and bare codestreams). The
// channels and sample width are those of the decoded image, or more where
// the header cannot tell (a PNG palette may carry transparency). False for any
// other format, a damaged header, or a file that cannot be opened: the decoder
// then judges the file itself.
bool readImageHeader(const std::string& path, ImageHeader& header);

// Whether the file at path is one that no decoder may be given: a DICOM file.
// OpenCV's DICOM decoder (GDCM) checks damaged files with assertions that end
// the process (a damaged file meta group, a stream cut short), so every DICOM
// file is refused as unreadable before it gets there.
bool refusedBeforeDecoding(const std::string& path);

} // namespace tarselTool
