// Draws the keypad picture shown beside the preview: a numeric keypad whose keys carry what they
// do in Varnolde. Usage: numpad_picture <output.jpg>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One key of the pad. Column and row count from zero at the top left; a key that leaves out the
// spans takes one cell.
struct Key {
    std::string cap; // what is printed on the key
    std::vector<std::string> action; // what it does here, one line each; empty: no command
    int column, row, columns = 1, rows = 1;
};

constexpr int key_width = 74;
constexpr int key_height = 66;
constexpr int gap = 6;
constexpr int margin = 8;
constexpr int title_height = 30;

// Colours are in OpenCV's blue, green, red order, so action_text is a blue, not a brown.
const cv::Scalar paper(250, 250, 250);
const cv::Scalar key_face(236, 228, 220);
const cv::Scalar key_edge(120, 100, 80);
const cv::Scalar idle_face(215, 215, 215);
const cv::Scalar idle_text(150, 150, 150);
const cv::Scalar cap_text(40, 40, 40);
const cv::Scalar action_text(150, 70, 0);

// Centres the text horizontally only: half the measured width is taken off centre_x, while
// baseline_y goes to putText unchanged as the line the letters stand on.
void centred(cv::Mat& image, const std::string& text, int centre_x, int baseline_y, double scale,
    const cv::Scalar& colour, int thickness)
{
    int base = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &base);
    cv::putText(image, text, cv::Point(centre_x - size.width / 2, baseline_y),
        cv::FONT_HERSHEY_SIMPLEX, scale, colour, thickness, cv::LINE_AA);
}

void draw_key(cv::Mat& image, const Key& key)
{
    const int x = margin + key.column * (key_width + gap);
    const int y = title_height + margin + key.row * (key_height + gap);
    // A spanning key also covers the gaps between its cells, so its far edge lines up with its
    // neighbours: two columns give 2 * 74 + 6 = 154 pixels.
    const int w = key.columns * key_width + (key.columns - 1) * gap;
    const int h = key.rows * key_height + (key.rows - 1) * gap;
    const bool active = !key.action.empty();
    const cv::Rect box(x, y, w, h);
    cv::rectangle(image, box, active ? key_face : idle_face, cv::FILLED, cv::LINE_AA);
    cv::rectangle(image, box, active ? key_edge : idle_text, 1, cv::LINE_AA);

    const int centre = x + w / 2;
    // An active key has its cap near the top to leave room for the action lines; an idle one has
    // it about mid-height, at 66 / 2 + 9 = 42.
    const int cap_baseline = y + (active ? 26 : h / 2 + 9);
    centred(image, key.cap, centre, cap_baseline, key.cap.size() > 2 ? 0.5 : 0.8,
        active ? cap_text : idle_text, 2);
    // In a one-row key the lines fall 44 and 59 pixels below the top. The key is 66 high, so a
    // third line, at 74, would run out of it.
    int line_y = cap_baseline + 18;
    // A tall key starts its action lines near its middle instead of right under the cap.
    if (key.rows > 1)
        line_y = y + h / 2 + 8;
    for (const auto& line : key.action) {
        centred(image, line, centre, line_y, 0.42, action_text, 1);
        line_y += 15;
    }
}

}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.jpg>\n", argv[0]);
        return 2;
    }
    const std::vector<Key> keys {
        { "Num", {}, 0, 0 },
        { "/", { "exposure", "-1" }, 1, 0 },
        { "*", { "exposure", "+1" }, 2, 0 },
        // A zoom step is 1/32 of the camera's zoom range.
        { "-", { "zoom", "-1/32" }, 3, 0 },
        { "7", {}, 0, 1 },
        { "8", { "tilt +1" }, 1, 1 },
        { "9", {}, 2, 1 },
        { "+", { "zoom", "+1/32" }, 3, 1, 1, 2 },
        { "4", { "pan -1" }, 0, 2 },
        { "5", { "auto focus", "+ exposure" }, 1, 2 },
        { "6", { "pan +1" }, 2, 2 },
        { "1", {}, 0, 3 },
        { "2", { "tilt -1" }, 1, 3 },
        { "3", {}, 2, 3 },
        { "Enter", { "mirror" }, 3, 3, 1, 2 },
        { "0", { "focus -5" }, 0, 4, 2, 1 },
        { ".", { "focus +5" }, 2, 4 },
    };
    // Four columns and five rows with the gaps between them make 330 by 400 pixels. A key placed
    // outside that grid needs these counts raised too.
    const int width = 2 * margin + 4 * key_width + 3 * gap;
    const int height = title_height + 2 * margin + 5 * key_height + 4 * gap;
    cv::Mat image(height, width, CV_8UC3, paper);
    centred(image, "Keypad commands", width / 2, 24, 0.6, cap_text, 1);
    for (const auto& key : keys)
        draw_key(image, key);
    if (!cv::imwrite(argv[1], image, { cv::IMWRITE_JPEG_QUALITY, 95 })) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
