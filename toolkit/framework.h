// The application framework over the toolkit: application object, single-document
// template, document, frame window with command routing, form view built from a dialog
// template with data exchange, modal dialog. Layout: a dialog unit is 2 pixels both ways
// (4 horizontal units make a column and 8 vertical units a row of a nominal 8 x 16 cell).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "toolkit/resource.h"
#include "toolkit/toolkit.h"

namespace tk {

class CDocument;
class CFrameWnd;
class CView;
class CWinApp;

// The one application object, or null outside its lifetime.
CWinApp* AfxGetApp();

inline constexpr UINT AFX_IDS_APP_TITLE = 57344;
inline constexpr UINT AFX_IDS_UNTITLED = 57345;

inline constexpr int kPixelsPerDialogUnit = 2;
inline constexpr int kCellWidth = 8;    // pixels of a terminal column
inline constexpr int kCellHeight = 16;  // pixels of a terminal row
inline RECT DialogUnitsToPixels(int x, int y, int cx, int cy) {
  return {x * kPixelsPerDialogUnit, y * kPixelsPerDialogUnit, (x + cx) * kPixelsPerDialogUnit,
          (y + cy) * kPixelsPerDialogUnit};
}

// Data exchange toward (bSaveAndValidate false) or from the controls of a form or dialog.
class CDataExchange {
 public:
  CDataExchange(CWnd* dlg, bool saveAndValidate) : m_pDlgWnd(dlg), m_bSaveAndValidate(saveAndValidate) {}
  CWnd* m_pDlgWnd;
  bool m_bSaveAndValidate;
};
// Copies `value` into control `id` or back; a control the template lacks is skipped.
void DDX_Text(CDataExchange* pDX, UINT id, CString& value);

// A control of a form or dialog, made from its template row.
class CControl : public CWnd {
 public:
  explicit CControl(const ControlTemplate& tmpl);
  bool Create(CWnd* parent);
  ControlKind Kind() const { return m_kind; }
  unsigned Style() const { return m_style; }

 private:
  ControlKind m_kind;
  unsigned m_style;
  CString m_strInitial;
};

class CDocument {
 public:
  virtual ~CDocument() = default;
  // Gives the document the untitled title; true when it may be used.
  virtual bool OnNewDocument();
  void SetTitle(const CString& title);  // updates the frame's caption
  const CString& GetTitle() const { return m_strTitle; }
  CFrameWnd* m_pFrame = nullptr;

 private:
  CString m_strTitle;
};

// A view: a child window of the frame that fills its client area.
class CView : public CWnd {
 public:
  CDocument* GetDocument() const { return m_pDocument; }
  // Creates the view's window inside the frame.
  virtual bool Create(CFrameWnd* frame);
  virtual void OnInitialUpdate() {}
  CDocument* m_pDocument = nullptr;
};

// A view whose controls come from a dialog template, laid out in pixels.
class CFormView : public CView {
 public:
  explicit CFormView(UINT dialogId);
  ~CFormView() override;
  bool Create(CFrameWnd* frame) override;
  // Shows the (still empty) fields.
  void OnInitialUpdate() override;
  virtual void DoDataExchange(CDataExchange* pDX);
  // Toward the controls (false) the frontend is told that the form was shown anew.
  bool UpdateData(bool saveAndValidate = true);
  // The base's size handling: the form's rectangle follows the new client size.
  void OnSize(UINT type, int cx, int cy);
  UINT DialogId() const { return m_nDialogId; }
  const std::vector<std::unique_ptr<CControl>>& Controls() const { return m_controls; }

 protected:
  // Builds the controls of the template as child windows; the template must exist
  // (asserted). Returns true.
  bool CreateControls();

 private:
  UINT m_nDialogId;
  std::vector<std::unique_ptr<CControl>> m_controls;
};

class CFrameWnd : public CWnd {
 public:
  // Creates the frame from resource id: its menu and the application title
  // as caption (not claimed), at the frontend's client size.
  virtual bool LoadFrame(UINT resourceId);
  bool OnCmdMsg(UINT id) override;  // the view first, then the frame, then the application
  CView* GetActiveView() const { return m_pView; }
  void SetActiveView(CView* view) { m_pView = view; }
  // The caption for the document's title: TitleFor(title), claimed in the caption
  // registry; the application title alone, not claimed, for a document without a title of
  // its own (none, or the untitled default), which no other process could be refused for.
  void OnUpdateFrameTitle();
  // The caption for a document title: "<document title> - <application title>".
  virtual CString TitleFor(const CString& documentTitle) const;
  // The frontend's new client size: the view is moved there and sent WM_SIZE.
  void SetClientSize(int cx, int cy);
  const MenuTemplate* Menu() const { return m_pMenu; }
  // WM_DESTROY of the main frame posts the quit (WM_CLOSE destroys, as for any window).
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  CDocument* m_pDocument = nullptr;

 protected:
  CView* m_pView = nullptr;
  const MenuTemplate* m_pMenu = nullptr;
};

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT dialogId);
  ~CDialog() override;
  // Shows the dialog modally through the frontend; IDOK or IDCANCEL (IDCANCEL too when
  // the template is missing or a quit ends the wait).
  intptr_t DoModal();
  virtual void DoDataExchange(CDataExchange* pDX);
  UINT DialogId() const { return m_nDialogId; }
  const DialogTemplate* Template() const { return m_pTemplate; }
  const std::vector<std::unique_ptr<CControl>>& Controls() const { return m_controls; }

 private:
  UINT m_nDialogId;
  const DialogTemplate* m_pTemplate = nullptr;
  std::vector<std::unique_ptr<CControl>> m_controls;
};

// The one document template: makes the document, the frame and the view, in that order.
class CSingleDocTemplate {
 public:
  CSingleDocTemplate(UINT resourceId, std::function<std::unique_ptr<CDocument>()> makeDocument,
                     std::function<std::unique_ptr<CFrameWnd>()> makeFrame,
                     std::function<std::unique_ptr<CView>()> makeView);
  ~CSingleDocTemplate();
  // Opens a new untitled document (or re-initialises the existing one) and runs the view's
  // initial update. Null when the frame or the view could not be created.
  CDocument* OpenDocumentFile(const char* path, bool makeVisible = true);
  CFrameWnd* Frame() const { return m_pFrame.get(); }
  CView* View() const { return m_pView.get(); }
  CDocument* Document() const { return m_pDocument.get(); }
  // Destroys the windows still standing, then the view, frame and document objects.
  void CloseAll();

 private:
  UINT m_nResourceId;
  std::function<std::unique_ptr<CDocument>()> m_makeDocument;
  std::function<std::unique_ptr<CFrameWnd>()> m_makeFrame;
  std::function<std::unique_ptr<CView>()> m_makeView;
  std::unique_ptr<CDocument> m_pDocument;
  std::unique_ptr<CFrameWnd> m_pFrame;
  std::unique_ptr<CView> m_pView;
};

class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;
  // False: the application ends at once (ExitInstance still runs).
  virtual bool InitInstance() { return true; }
  // Returns the process exit code: the code the quit carried.
  virtual int ExitInstance();
  // After the message loop, while the document's objects still stand.
  virtual void OnLoopEnded() {}
  // InitInstance, the message loop, the release of the document's objects (so the view's
  // clean-up runs before ExitInstance), ExitInstance; returns ExitInstance's result.
  int Run();
  void AddDocTemplate(std::unique_ptr<CSingleDocTemplate> tmpl);
  CSingleDocTemplate* GetFirstDocTemplate() const { return m_pTemplate.get(); }
  // Application commands, last in the frame's routing: ID_APP_EXIT closes the main window.
  virtual bool OnCmdMsg(UINT id);
  void OnAppExit();
  const CString& CommandLine() const { return m_strCmdLine; }
  void SetCommandLine(const CString& line) { m_strCmdLine = line; }
  CWnd* m_pMainWnd = nullptr;

 private:
  CString m_strCmdLine;
  std::unique_ptr<CSingleDocTemplate> m_pTemplate;
};

}  // namespace tk
