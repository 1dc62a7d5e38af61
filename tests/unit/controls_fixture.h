#pragma once

// A WebcamApp with a scripted camera attached as the preview's capture: the camera controls and
// the input handlers only need `cap`, so no frame loop runs.

#include "app_harness.h"

#include "app/focus_spin_box.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace varnolde::testing_support {

using Write = std::pair<int, double>;
using Writes = std::vector<Write>;

class ControlsTest : public testing::Test {
protected:
    void SetUp() override
    {
        app = &harness.make();
        // "Ready", or the missing keypad picture's text where the test runs without it.
        initial_status = status();
        harness.statuses.clear();
        harness.log->clear(); // the camera enumeration's probes
        harness.opens.clear();
    }

    // Attaches a camera as the running preview's capture.
    void attach(CameraScript script)
    {
        auto shared = std::make_shared<SharedCapture>();
        shared->capture = std::make_unique<ScriptedCamera>(std::move(script), harness.log);
        shared->index = 0;
        app->cap = std::move(shared);
        harness.log->clear();
        harness.statuses.clear();
    }

    // A camera that accepts every write, with these readings.
    void attach_camera(std::map<int, double> props = {})
    {
        CameraScript script;
        script.props = std::move(props);
        attach(std::move(script));
    }

    // The capture a Start leaves when the camera did not open: refuses writes, reads 0.
    void attach_unopened()
    {
        CameraScript script;
        script.opens = false;
        attach(std::move(script));
    }

    // Replaces the focus box's text as a user edit does, which writes the focus value.
    void type_focus(const QString& text)
    {
        app->focus_spin->findChild<QLineEdit*>()->setText(text);
    }

    // Every call on the camera since it was attached, as (op, prop, value); reads of frames
    // are left out.
    std::vector<std::tuple<std::string, int, double>> calls() const
    {
        std::vector<std::tuple<std::string, int, double>> result;
        for (const auto& call : harness.log->calls())
            if (call.op == "set" || call.op == "get")
                result.emplace_back(call.op, call.prop, call.value);
        return result;
    }

    QString focus_box() const { return app->focus_spin->text_value(); }
    bool autofocus_ticked() const { return app->af_check->isChecked(); }
    std::string status() const { return app->status_text().toStdString(); }

    AppHarness harness;
    WebcamApp* app = nullptr;
    std::string initial_status;
};

}
