#pragma once

// The main window on a view model made of fakes (ViewModelHarness).

#include "ContentView.h"
#include "ViewModelHarness.h"

#include <memory>

class ContentViewHarness : public ViewModelHarness {
protected:
    void startWith(bool device = true)
    {
        if (device)
            script->present.push_back(corvellian());
        start();
        view = std::make_unique<ContentView>(*window, QString());
        settle();
    }
    void TearDown() override
    {
        view.reset();
        ViewModelHarness::TearDown();
    }

    std::unique_ptr<ContentView> view;
};
