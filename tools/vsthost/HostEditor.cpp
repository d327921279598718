// vsthost's editor step: a window of our own (X11 or Win32) for the
// plug-in's editor, and its pixels written as PNG or PPM.

#include "Host.h"

#if KVO_VSTHOST_WITH_X11
 #include <X11/Xlib.h>
 #include <X11/Xutil.h>
#endif
#if KVO_VSTHOST_WITH_WIN32
 #include "ScreenCaptureWin32.h"
#endif
#if KVO_VSTHOST_WITH_X11 || KVO_VSTHOST_WITH_WIN32
 #include <zlib.h>
#endif

#include <chrono>
#include <cstdint>
#include <fstream>
#include <utility>

#if KVO_VSTHOST_WITH_X11 || KVO_VSTHOST_WITH_WIN32
namespace vsthost
{

namespace
{
// RGB rows to a PNG (8-bit truecolour, zlib-compressed, no filtering).
void writePng (const std::string& path, int width, int height, const std::vector<unsigned char>& rgb)
{
    std::vector<unsigned char> raw;
    // Each row gets one leading filter byte, 0 meaning no filtering, so a row is width*3+1 bytes:
    // 7 bytes when width is 2. rgb must hold at least width*height*3 bytes.
    raw.reserve ((std::size_t) height * ((std::size_t) width * 3 + 1));
    for (int y = 0; y < height; ++y)
    {
        raw.push_back (0);
        raw.insert (raw.end(), rgb.begin() + (std::ptrdiff_t) y * width * 3, rgb.begin() + (std::ptrdiff_t) (y + 1) * width * 3);
    }

    // compressBound is the worst case, so one compress2 call is enough; packedSize then receives
    // the real length, which the resize below keeps.
    uLongf packedSize = compressBound ((uLong) raw.size());
    std::vector<unsigned char> packed (packedSize);
    if (compress2 (packed.data(), &packedSize, raw.data(), (uLong) raw.size(), 6) != Z_OK)
        throw StepError ("cannot compress the screenshot");
    packed.resize (packedSize);

    std::string png ("\x89PNG\r\n\x1a\n", 8);
    // Each chunk is its body length as 4 big-endian bytes, then the type, the body and a CRC-32
    // taken over the type and body but not the length, as PNG requires.
    auto chunk = [&png] (const char* type, const std::vector<unsigned char>& body)
    {
        const auto n = (std::uint32_t) body.size();
        const unsigned char len[4] = { (unsigned char) (n >> 24), (unsigned char) (n >> 16), (unsigned char) (n >> 8), (unsigned char) n };
        png.append ((const char*) len, 4);
        std::string typed (type, 4);
        typed.append (body.begin(), body.end());
        png += typed;
        const auto crc = (std::uint32_t) crc32 (0, (const Bytef*) typed.data(), (uInt) typed.size());
        const unsigned char c[4] = { (unsigned char) (crc >> 24), (unsigned char) (crc >> 16), (unsigned char) (crc >> 8), (unsigned char) crc };
        png.append ((const char*) c, 4);
    };

    // IHDR's body holds width and height big-endian, bit depth 8 and colour type 2 (RGB), then
    // compression, filter and interlace methods of 0.
    std::vector<unsigned char> header = {
        (unsigned char) (width >> 24),
        (unsigned char) (width >> 16),
        (unsigned char) (width >> 8),
        (unsigned char) width,
        (unsigned char) (height >> 24),
        (unsigned char) (height >> 16),
        (unsigned char) (height >> 8),
        (unsigned char) height,
        8,
        2,
        0,
        0,
        0,
    };
    chunk ("IHDR", header);
    chunk ("IDAT", packed);
    // IEND has an empty body and ends the stream.
    chunk ("IEND", {});

    std::ofstream out (path, std::ios::binary);
    out.write (png.data(), (std::streamsize) png.size());
    // A failed open also leaves the stream failing, so this one check covers both opening and
    // writing.
    if (! out)
        throw StepError ("cannot write " + path);
}

// The editor window's pixels as PNG (a path ending in .png) or binary PPM.
void writeScreenshot (const std::string& path, int width, int height, const std::vector<unsigned char>& rgb)
{
    // The suffix test is case-sensitive: "shot.PNG" is written as PPM.
    if (path.size() >= 4 && path.compare (path.size() - 4, 4, ".png") == 0)
    {
        writePng (path, width, height, rgb);
        return;
    }

    std::ofstream out (path, std::ios::binary);
    // The binary PPM header is the magic, width, height and maximum value 255, followed by the
    // bytes of rgb unchanged.
    out << "P6\n"
        << width << " " << height << "\n255\n";
    out.write ((const char*) rgb.data(), (std::streamsize) rgb.size());
    if (! out)
        throw StepError ("cannot write " + path);
}

 #if KVO_VSTHOST_WITH_X11
int xErrors = 0;

// A bare X server without a window manager lacks some atoms and properties
// JUCE asks for; such errors are counted, not fatal.
int onXError (Display* display, XErrorEvent* e)
{
    // Returning 0 lets the program go on; Xlib's default handler would end the process on the
    // first error.
    char text[256] = {};
    XGetErrorText (display, e->error_code, text, sizeof (text) - 1);
    std::fprintf (stderr, "vsthost: X error %d (%s), request %d\n", e->error_code, text, e->request_code);
    ++xErrors;
    return 0;
}

// The host's window that the editor opens in: a top-level X11 window.
class HostWindow
{
public:
    HostWindow (int w, int h)
        : width (w)
        , height (h)
    {
        // The handler is installed before the display opens, so errors from the very first
        // requests are counted as well.
        XSetErrorHandler (onXError);
        display = XOpenDisplay (nullptr);
        if (display == nullptr)
            throw StepError ("no X display (run under Xvfb)");
        // A size of 0, as when the editor gave no rectangle, becomes 100, since X rejects windows
        // of zero width or height.
        window = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, (unsigned) (w > 0 ? w : 100),
                                      (unsigned) (h > 0 ? h : 100), 0, 0, 0);
        XSelectInput (display, window, StructureNotifyMask | ExposureMask);
        XMapWindow (display, window);
        // The sync makes the server create and map the window before its ID goes to the plug-in as
        // the editor's parent.
        XSync (display, False);
    }

    ~HostWindow()
    {
        XDestroyWindow (display, window);
        XCloseDisplay (display);
    }

    void* handle() const { return (void*) (std::uintptr_t) window; }
    int getWidth() const { return width; }
    int getHeight() const { return height; }

    void pumpEvents()
    {
        // Queued events are read and dropped, so the queue cannot grow while the editor idles.
        while (XPending (display) > 0)
        {
            XEvent event;
            XNextEvent (display, &event);
        }
    }

    // The window's pixels at its current size (the editor may have resized it).
    std::vector<unsigned char> capture()
    {
        // The sync completes this connection's outstanding requests before the size and pixels are
        // read.
        XSync (display, False);
        XWindowAttributes attributes {};
        if (XGetWindowAttributes (display, window, &attributes) != 0)
        {
            // The size is taken again because the editor may have resized the window. When the
            // query fails, the previous size is kept.
            width = attributes.width;
            height = attributes.height;
        }
        XImage* image = XGetImage (display, window, 0, 0, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap);
        if (image == nullptr)
            throw StepError ("cannot read the editor window's pixels");

        std::vector<unsigned char> rgb;
        rgb.reserve ((std::size_t) width * (std::size_t) height * 3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                // Red, green and blue are read from bits 16–23, 8–15 and 0–7 of each pixel value.
                const unsigned long p = XGetPixel (image, x, y);
                rgb.push_back ((unsigned char) ((p >> 16) & 0xff));
                rgb.push_back ((unsigned char) ((p >> 8) & 0xff));
                rgb.push_back ((unsigned char) (p & 0xff));
            }
        XDestroyImage (image);
        return rgb;
    }

private:
    int width, height;
    Display* display = nullptr;
    Window window = 0;
};
 #elif KVO_VSTHOST_WITH_WIN32
// The host's window that the editor opens in: a borderless top-level window,
// so that its client area is the whole window.
class HostWindow
{
public:
    HostWindow (int w, int h)
        : width (w)
        , height (h)
    {
        const HINSTANCE instance = GetModuleHandleA (nullptr);
        WNDCLASSA windowClass {};
        windowClass.lpfnWndProc = DefWindowProcA;
        windowClass.hInstance = instance;
        windowClass.hbrBackground = (HBRUSH) GetStockObject (BLACK_BRUSH);
        windowClass.lpszClassName = className;
        // The class is registered once per process; later windows reuse it.
        RegisterClassA (&windowClass); // fails harmlessly when registered already

        // WS_POPUP leaves off borders and title. WS_CLIPCHILDREN keeps the black class background
        // from painting over the editor's child window.
        window = CreateWindowExA (0, className, "vsthost", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0,
                                  w > 0 ? w : 100, h > 0 ? h : 100, nullptr, nullptr, instance, nullptr);
        if (window == nullptr)
            throw StepError ("cannot create the editor's window");
        UpdateWindow (window);
    }

    ~HostWindow() { DestroyWindow (window); }

    void* handle() const { return (void*) window; }
    int getWidth() const { return width; }
    int getHeight() const { return height; }

    void pumpEvents()
    {
        MSG msg;
        while (PeekMessageA (&msg, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage (&msg);
            DispatchMessageA (&msg);
        }
    }

    // What the screen shows where the window is, at its current size (the
    // editor may have resized it): the editor's child window included, as a
    // user sees it.
    std::vector<unsigned char> capture()
    {
        RECT area {};
        // This is the window rectangle in screen coordinates; without borders it matches the
        // client area that the screen copy needs.
        GetWindowRect (window, &area);
        width = area.right - area.left;
        height = area.bottom - area.top;

        // The pixels come from the screen, so any window lying over this one is captured too.
        std::vector<unsigned char> rgb = captureScreenRgb (area.left, area.top, width, height);
        if (rgb.empty())
            throw StepError ("cannot read the editor window's pixels");
        return rgb;
    }

private:
    static constexpr const char* className = "kvoVstHostEditor";
    int width, height;
    HWND window = nullptr;
};
 #endif

bool isOneColour (const std::vector<unsigned char>& rgb)
{
    // Each byte is compared with the same channel of the first pixel. An empty or one-pixel buffer
    // counts as one colour, and {10,20,30,10,20,30} does too.
    for (std::size_t i = 3; i < rgb.size(); ++i)
        if (rgb[i] != rgb[i % 3])
            return false;
    return true;
}

} // namespace

void runEditor (Instance& inst, double ms, const std::string& shotPath)
{
    ERect* rect = nullptr;
    // The plug-in sets rect through the pointer passed in; if it does not, rect stays null and the
    // size is 0x0.
    inst.dispatch (effEditGetRect, 0, 0, &rect);
    const int width = rect != nullptr ? rect->right - rect->left : 0;
    const int height = rect != nullptr ? rect->bottom - rect->top : 0;
    std::printf ("editor.rect=%dx%d\n", width, height);

    // The window must exist before effEditOpen, which receives its handle as the parent.
    HostWindow window (width, height);
    const auto opened = inst.dispatch (effEditOpen, 0, 0, window.handle());
    std::printf ("editor.open=%" PRIdPTR "\n", (std::intptr_t) opened);

    auto idleFor = [&] (double forMs)
    {
        // Idles and pumps at least once even for 0 ms, then about every 10 ms; on Windows hostWait
        // also dispatches the thread's messages.
        const auto start = std::chrono::steady_clock::now();
        for (;;)
        {
            inst.dispatch (effEditIdle);
            window.pumpEvents();
            const double elapsed = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
            if (elapsed >= forMs)
                break;
            hostWait (10.0);
        }
    };
    idleFor (ms);

    // A shot is taken only when the editor reported a positive size.
    if (! shotPath.empty() && width > 0 && height > 0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        std::vector<unsigned char> previous;
        for (;;)
        {
            auto pixels = window.capture();
            // The first pass compares against an empty vector and never matches, so at least two
            // captures 200 ms apart must be identical and not flat. Example: a blank frame, then a
            // drawn one, then the same drawn one settles on the third capture.
            if (pixels == previous && ! isOneColour (pixels))
                break;
            if (std::chrono::steady_clock::now() > deadline)
                throw StepError ("the editor showed no settled picture within 30 s");
            // On the matching pass previous already equals the capture, so the write below uses
            // the settled pixels.
            previous = std::move (pixels);
            idleFor (200.0);
        }
        // The size given is the window's size at the last capture, which may differ from the
        // rectangle the editor first reported.
        writeScreenshot (shotPath, window.getWidth(), window.getHeight(), previous);
        std::printf ("editor.shot=%dx%d\n", window.getWidth(), window.getHeight());
    }

    inst.dispatch (effEditClose);
    // One more idle and pump after closing lets the editor handle what it queued while closing,
    // before the window is destroyed at the end of the scope.
    inst.dispatch (effEditIdle);
    window.pumpEvents();
    std::printf ("editor.closed=1\n");
}

} // namespace vsthost
#endif
