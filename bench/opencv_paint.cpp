// The same whole run as quorvel-paint, with OpenCV: read, paint, write.
//   quorvel_opencv_paint IN OUT BRUSH SMOOTHNESS
// OpenCV's oil painting takes a size and a dynamic ratio; the ratio that
// gives about as many levels as the smoothness is max(1, round(256 / (S + 1))).
#include <opencv2/imgcodecs.hpp>
#include <opencv2/xphoto/oilpainting.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: quorvel_opencv_paint IN OUT BRUSH SMOOTHNESS\n");
    return 2;
  }
  const cv::Mat input = cv::imread(argv[1], cv::IMREAD_COLOR);
  if (input.empty()) return 1;
  const int brush = std::atoi(argv[3]), smooth = std::atoi(argv[4]);
  const int ratio = std::max(1, static_cast<int>(std::lround(256.0 / (smooth + 1))));
  cv::Mat output;
  cv::xphoto::oilPainting(input, output, brush, ratio);
  return cv::imwrite(argv[2], output) ? 0 : 1;
}
