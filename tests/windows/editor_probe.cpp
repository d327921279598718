// Windows program run under Wine on a private X display: shows the plug-in's
// editor in a window as a host does and writes what the screen shows, as a
// Windows user would see it, to PNG files in the folder given as argument:
//
//   editor.png         the editor with three presets, the second one chosen
//                      (the same settings as the Linux picture editor_presets.png)
//   preset-list.png    the editor with the preset box's list open
//   save-dialog.png    the editor with the "Save preset..." dialog open
//
// Each picture is taken once the screen shows a drawn picture that stays the
// same between two looks 200 ms apart (at most 30 s after it was asked for).
// Prints one "shot.NAME=X,Y,W,H" line per picture (its place on the screen)
// and "probe=ok" at the end; exits non-zero when a picture was not taken.
// tests/windows/run_wine_tests.py checks the pictures.

#include "Editor.h"
#include "Processor.h"

#include "ScreenCaptureWin32.h"

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

using namespace qor;

namespace
{
// The screen's pixels in the area, as the user sees them (all windows).
juce::Image captureScreen (juce::Rectangle<int> area)
{
    juce::Image image (juce::Image::RGB, area.getWidth(), area.getHeight(), true);

    const auto rgb = vsthost::captureScreenRgb (area.getX(), area.getY(), area.getWidth(), area.getHeight());
    if (! rgb.empty())
        for (int y = 0; y < area.getHeight(); ++y)
            for (int x = 0; x < area.getWidth(); ++x)
            {
                const auto* p = rgb.data() + 3 * ((size_t) y * (size_t) area.getWidth() + (size_t) x);
                image.setPixelAt (x, y, juce::Colour (p[0], p[1], p[2]));
            }
    return image;
}

bool samePixels (const juce::Image& a, const juce::Image& b)
{
    if (! a.isValid() || ! b.isValid() || a.getBounds() != b.getBounds())
        return false;
    const juce::Image::BitmapData da (a, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData db (b, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < a.getHeight(); ++y)
        if (std::memcmp (da.getLinePointer (y), db.getLinePointer (y), (size_t) (a.getWidth() * da.pixelStride)) != 0)
            return false;
    return true;
}

bool isOneColour (const juce::Image& image)
{
    const auto first = image.getPixelAt (0, 0);
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y) != first)
                return false;
    return true;
}

// The area of every window the process shows (editor, list, dialog).
juce::Rectangle<int> areaOfAllWindows()
{
    juce::Rectangle<int> area;
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent (i); c != nullptr && c->isShowing())
            area = area.isEmpty() ? c->getScreenBounds() : area.getUnion (c->getScreenBounds());
    return area.getIntersection ({ 0, 0, 4096, 4096 });
}

// Looks at the screen every 200 ms from the message loop (also from inside a
// modal loop) once `ready` holds and, when two looks in a row agree and show
// more than one colour, writes the picture and calls `then`.
class Photographer : private juce::Timer
{
public:
    explicit Photographer (juce::File folderToUse)
        : folder (std::move (folderToUse))
    {
    }

    void take (const juce::String& pictureName, std::function<bool()> readyWhen, std::function<void()> thenDo)
    {
        name = pictureName;
        ready = std::move (readyWhen);
        then = std::move (thenDo);
        previous = {};
        done = false;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        startTimer (200);
    }

    // Runs the message loop until the picture is taken or given up.
    bool waitUntilTaken()
    {
        while (! done)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        return taken;
    }

private:
    void timerCallback() override
    {
        const bool late = std::chrono::steady_clock::now() > deadline;
        if (ready())
        {
            // Paint whatever is pending now, rather than whenever the
            // system gets to it.
            auto& desktop = juce::Desktop::getInstance();
            for (int i = 0; i < desktop.getNumComponents(); ++i)
                if (auto* peer = desktop.getComponent (i)->getPeer())
                    peer->performAnyPendingRepaintsNow();

            const auto area = areaOfAllWindows();
            auto picture = area.isEmpty() ? juce::Image() : captureScreen (area);
            if (picture.isValid() && samePixels (picture, previous) && ! isOneColour (picture))
            {
                finish (write (picture) ? juce::String::formatted ("%d,%d,%d,%d", area.getX(), area.getY(),
                                                                   area.getWidth(), area.getHeight())
                                        : juce::String ("unwritable"));
                return;
            }
            previous = picture;
        }
        if (late)
            finish ("none");
    }

    bool write (const juce::Image& picture) const
    {
        const auto file = folder.getChildFile (name + ".png");
        file.deleteFile();
        juce::FileOutputStream out (file);
        return out.openedOk() && juce::PNGImageFormat().writeImageToStream (picture, out);
    }

    void finish (const juce::String& result)
    {
        stopTimer();
        std::printf ("shot.%s=%s\n", name.toRawUTF8(), result.toRawUTF8());
        std::fflush (stdout);
        taken = result.containsChar (',');
        done = true;
        if (then)
            then();
    }

    juce::File folder;
    juce::String name;
    std::function<bool()> ready;
    std::function<void()> then;
    juce::Image previous;
    bool done = false, taken = false;
    std::chrono::steady_clock::time_point deadline;
};

juce::AlertWindow* modalDialog()
{
    return dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: editor_probe OUTPUT-FOLDER\n");
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI gui;
    const juce::File folder { juce::String (argv[1]) };
    folder.createDirectory();
    // The pointer away from every control, so that nothing is drawn as hovered.
    SetCursorPos (1020, 760);

    bool ok = true;
    {
        auto processor = std::make_unique<Processor>();
        auto& store = processor->presetStore;
        const auto& params = processor->getParameters();
        auto set = [&] (float bypass, float type, float mix, float gain)
        {
            params[0]->setValue (bypass);
            params[1]->setValue (type);
            params[2]->setValue (mix);
            params[3]->setValue (gain);
        };
        set (0.0f, 0.0f, 0.5f, 0.5f);
        store.addPreset ("Warm Hall");
        set (0.0f, 0.4f, 0.75f, 0.5f);
        store.addPreset ("Cathedral");
        set (0.0f, 1.0f, 0.375f, 0.4444444f);
        store.addPreset ("Bright Plate");
        store.getPresetNames();
        store.loadPreset (2);

        std::unique_ptr<Editor> editor (dynamic_cast<Editor*> (processor->createEditorIfNeeded()));
        if (editor == nullptr)
            return 3;
        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (0);
        editor->setVisible (true);

        Photographer photographer (folder);
        photographer.take ("editor", [&]
                           { return editor->isShowing(); },
                           {});
        ok = photographer.waitUntilTaken() && ok;

        // As a click on the box would: the window comes to the front (a popup
        // list closes itself while no window of the process is active).
        editor->toFront (true);
        editor->presetBar.presetBox.showPopup();
        photographer.take (
            "preset-list", [&]
            { return editor->presetBar.presetBox.isPopupActive(); },
            []
            { juce::PopupMenu::dismissAllActiveMenus(); });
        ok = photographer.waitUntilTaken() && ok;

        // The dialog runs a modal loop inside the click; the picture is taken
        // from inside it, then the dialog is cancelled.
        photographer.take (
            "save-dialog", []
            { return modalDialog() != nullptr && modalDialog()->isShowing(); },
            []
            {
                if (auto* dialog = modalDialog())
                    dialog->exitModalState (1);
            });
        editor->presetBar.saveButton.triggerClick();
        ok = photographer.waitUntilTaken() && ok;

        editor.reset();
    }

    std::printf ("probe=%s\n", ok ? "ok" : "failed");
    std::fflush (stdout);
    return ok ? 0 : 1;
}
