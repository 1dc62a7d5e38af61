#pragma once

// JPEG frames as cameras encode them, for the decoder's tests and benchmark: the chroma sampling,
// and restart markers, which webcams often put after every row of blocks.

#include <opencv2/core.hpp>

#include <cstdio> // before jpeglib.h, which uses FILE
#include <cstdlib>

#include <jpeglib.h>

namespace varnolde::testing_support {

enum class Sampling { s444, s422, s420 };

// A restart marker after every row of blocks (MCUs), for camera_jpeg's `restart_blocks`.
constexpr int restart_every_row = -1;

// `bgr` as a baseline JPEG of `quality` with `sampling`, and a restart marker every
// `restart_blocks` blocks (MCUs) or, with restart_every_row, after every row of blocks; 0: none.
inline cv::Mat camera_jpeg(
    const cv::Mat& bgr, Sampling sampling, int restart_blocks, int quality = 85)
{
    jpeg_compress_struct encoder {};
    jpeg_error_mgr errors {};
    encoder.err = jpeg_std_error(&errors);
    jpeg_create_compress(&encoder);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&encoder, &out, &size);
    encoder.image_width = JDIMENSION(bgr.cols);
    encoder.image_height = JDIMENSION(bgr.rows);
    encoder.input_components = 3;
    encoder.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&encoder);
    jpeg_set_quality(&encoder, quality, TRUE);
    encoder.comp_info[0].h_samp_factor = sampling == Sampling::s444 ? 1 : 2;
    encoder.comp_info[0].v_samp_factor = sampling == Sampling::s420 ? 2 : 1;
    if (restart_blocks == restart_every_row)
        encoder.restart_in_rows = 1;
    else
        encoder.restart_interval = unsigned(restart_blocks);
    jpeg_start_compress(&encoder, TRUE);
    while (encoder.next_scanline < encoder.image_height) {
        JSAMPROW row = const_cast<uchar*>(bgr.ptr(int(encoder.next_scanline)));
        jpeg_write_scanlines(&encoder, &row, 1);
    }
    jpeg_finish_compress(&encoder);
    cv::Mat bytes = cv::Mat(1, int(size), CV_8UC1, out).clone();
    std::free(out);
    jpeg_destroy_compress(&encoder);
    return bytes;
}

}
