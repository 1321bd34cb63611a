// The framework classes: application, document template, document, frame with command
// routing, form view and modal dialog. Every window here is destroyed while its object
// still stands, so derived classes' WM_DESTROY handlers always run.
#include "toolkit/framework.h"

#include "toolkit/frontend.h"
#include "toolkit/vx_assert.h"

namespace tk {
namespace {

// Runs an application around one document, one frame and one view, all owned by the document
// template and linked to each other by raw pointers. OpenDocumentFile builds the three in order or
// re-initialises them, and CloseAll takes them down. Commands travel from view to frame to the
// application reached through this pointer. When the main frame gets WM_DESTROY it posts the quit
// that ends Run's message loop. Form views and dialogs build their controls from templates and
// fill them through a data exchange.
CWinApp* g_app = nullptr;

// The application title: string 57344, else the first part of the document string.
CString AppTitle(UINT resourceId) {
  CString title = LoadString(AFX_IDS_APP_TITLE);
  if (!title.empty()) return title;
  const CString doc = LoadString(resourceId);
  return doc.substr(0, doc.find('\n'));
}

std::vector<std::unique_ptr<CControl>> BuildControls(const DialogTemplate* tmpl, CWnd* parent) {
  std::vector<std::unique_ptr<CControl>> controls;
  if (tmpl == nullptr) return controls;
  for (const ControlTemplate& row : tmpl->controls) {
    auto control = std::make_unique<CControl>(row);
    // A control whose window cannot be created is dropped, so the list may be shorter than the
    // template.
    if (control->Create(parent)) controls.push_back(std::move(control));
  }
  return controls;
}

}  // namespace

CWinApp* AfxGetApp() { return g_app; }

void DDX_Text(CDataExchange* pDX, UINT id, CString& value) {
  CWnd* control = pDX->m_pDlgWnd->GetDlgItem(id);
  // A missing control leaves the value as it was, in either direction.
  if (control == nullptr) return;
  if (pDX->m_bSaveAndValidate)
    value = control->GetWindowText();
  else
    control->SetWindowText(value);
}

// --- Controls ----------------------------------------------------------------------

CControl::CControl(const ControlTemplate& tmpl)
    : m_kind(tmpl.kind), m_style(tmpl.style), m_strInitial(tmpl.text != nullptr ? tmpl.text : "") {
  m_nId = tmpl.id;
  m_rect = DialogUnitsToPixels(tmpl.x, tmpl.y, tmpl.cx, tmpl.cy);
}

bool CControl::Create(CWnd* parent) { return CreateEx(m_strInitial.c_str(), parent, m_rect); }

// --- Document ----------------------------------------------------------------------

bool CDocument::OnNewDocument() {
  SetTitle(LoadString(AFX_IDS_UNTITLED));
  return true;
}

void CDocument::SetTitle(const CString& title) {
  m_strTitle = title;
  // OpenDocumentFile sets m_pFrame only after the frame has loaded, so a title set during the
  // first OnNewDocument is stored without touching a caption.
  if (m_pFrame != nullptr) m_pFrame->OnUpdateFrameTitle();
}

// --- Views -------------------------------------------------------------------------

bool CView::Create(CFrameWnd* frame) { return CreateEx(nullptr, frame, frame->GetClientRect()); }

CFormView::CFormView(UINT dialogId) : m_nDialogId(dialogId) {}

// Overrides of derived classes are out of reach by now. Their WM_DESTROY handling needs the window
// destroyed earlier, as CloseAll does.
CFormView::~CFormView() { DestroyWindow(); }

bool CFormView::Create(CFrameWnd* frame) {
  RECT client = frame->GetClientRect();
  if (const DialogTemplate* tmpl = FindDialog(m_nDialogId); tmpl != nullptr && client.right == 0) {
    // A frontend without a screen size: the frame takes the form's own size.
    client = DialogUnitsToPixels(0, 0, tmpl->cx, tmpl->cy);
    // OpenDocumentFile reads the frame's client rectangle again after this and passes it on to the
    // view.
    frame->MoveWindow(client);
  }
  return CreateEx(nullptr, frame, client) && CreateControls();
}

bool CFormView::CreateControls() {
  const DialogTemplate* tmpl = FindDialog(m_nDialogId);
  VX_ASSERT(tmpl != nullptr, "a form view names a dialog that the resources do not hold");
  m_controls = BuildControls(tmpl, this);
  return true;
}

void CFormView::OnInitialUpdate() { UpdateData(false); }

void CFormView::DoDataExchange(CDataExchange*) {}

bool CFormView::UpdateData(bool saveAndValidate) {
  CDataExchange dx(this, saveAndValidate);
  DoDataExchange(&dx);
  // Only filling the controls is announced to the frontend; reading them back changes nothing on
  // show.
  if (!saveAndValidate) GetFrontend().FormShown(*this);
  return true;
}

void CFormView::OnSize(UINT, int cx, int cy) {
  m_rect = {0, 0, cx, cy};
  GetFrontend().FormShown(*this);
}

// --- Frame -------------------------------------------------------------------------

bool CFrameWnd::LoadFrame(UINT resourceId) {
  m_pMenu = FindMenu(resourceId);
  int cx = 0, cy = 0;
  GetFrontend().InitialClientSize(&cx, &cy);
  if (!CreateEx(nullptr, nullptr, {0, 0, cx, cy})) return false;
  SetUnclaimedText(AppTitle(resourceId));
  return true;
}

// The first handler that returns true ends the search. A view whose window is gone is skipped, so
// the frame and the application can still answer.
bool CFrameWnd::OnCmdMsg(UINT id) {
  if (m_pView != nullptr && m_pView->GetSafeHwnd() != 0 && m_pView->OnCmdMsg(id)) return true;
  if (CWnd::OnCmdMsg(id)) return true;
  return AfxGetApp() != nullptr && AfxGetApp()->OnCmdMsg(id);
}

// Three cases: no document title shows the application title alone, the untitled string is
// combined with it but set through SetUnclaimedText, and only a real title goes through
// SetWindowText. "Notes" in an application titled "Editor" becomes "Notes - Editor".
void CFrameWnd::OnUpdateFrameTitle() {
  const CString doc = m_pDocument != nullptr ? m_pDocument->GetTitle() : CString();
  if (doc.empty())
    SetUnclaimedText(AppTitle(0));
  else if (doc == LoadString(AFX_IDS_UNTITLED))
    SetUnclaimedText(TitleFor(doc));
  else
    SetWindowText(TitleFor(doc));
  GetFrontend().FrameChanged(*this);
}

CString CFrameWnd::TitleFor(const CString& documentTitle) const {
  return documentTitle + " - " + AppTitle(0);
}

void CFrameWnd::SetClientSize(int cx, int cy) {
  m_rect = {0, 0, cx, cy};
  if (m_pView != nullptr && m_pView->GetSafeHwnd() != 0) {
    m_pView->MoveWindow({0, 0, cx, cy});
    // The width travels in the low 16 bits of the parameter and the height in the high 16.
    m_pView->SendMessage(WM_SIZE, 0, MAKELPARAM(static_cast<UINT>(cx), static_cast<UINT>(cy)));
  }
}

LRESULT CFrameWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_DESTROY) return CWnd::WindowProc(message, wParam, lParam);
  // Whatever a derived map does with WM_DESTROY, the frontend gets its last look at the
  // form, and the main frame's end still ends the loop.
  GetFrontend().FrameClosing(*this);
  const LRESULT result = CWnd::WindowProc(message, wParam, lParam);
  if (AfxGetApp() != nullptr && AfxGetApp()->m_pMainWnd == this) {
    // Cleared before the quit is posted, so OnAppExit and DoModal no longer find the closing
    // frame.
    AfxGetApp()->m_pMainWnd = nullptr;
    PostQuitMessage(0);
  }
  return result;
}

// --- Dialog ------------------------------------------------------------------------

CDialog::CDialog(UINT dialogId) : m_nDialogId(dialogId) {}

CDialog::~CDialog() { DestroyWindow(); }

void CDialog::DoDataExchange(CDataExchange*) {}

// Returns IDCANCEL when the template or the window is missing, otherwise the frontend's result.
// Values are only put into the controls here; this method does not read them back into the
// members.
intptr_t CDialog::DoModal() {
  m_pTemplate = FindDialog(m_nDialogId);
  if (m_pTemplate == nullptr) return IDCANCEL;
  CWnd* owner = AfxGetApp() != nullptr ? AfxGetApp()->m_pMainWnd : nullptr;
  // Owned by the main window, so the dialog's caption never claims a registry entry.
  const RECT rect = DialogUnitsToPixels(0, 0, m_pTemplate->cx, m_pTemplate->cy);
  if (!CreateEx(m_pTemplate->caption, owner, rect)) return IDCANCEL;
  m_controls = BuildControls(m_pTemplate, this);
  CDataExchange dx(this, false);
  DoDataExchange(&dx);
  // Once a quit is posted, the dialog must not start another modal run and hold up the end of the
  // application.
  const intptr_t result = QuitPosted() ? IDCANCEL : GetFrontend().RunModal(*this);
  // The window goes before the control objects, so WM_DESTROY handlers can still use the controls.
  DestroyWindow();
  m_controls.clear();
  return result;
}

// --- Document template -------------------------------------------------------------

CSingleDocTemplate::CSingleDocTemplate(UINT resourceId,
                                       std::function<std::unique_ptr<CDocument>()> makeDocument,
                                       std::function<std::unique_ptr<CFrameWnd>()> makeFrame,
                                       std::function<std::unique_ptr<CView>()> makeView)
    : m_nResourceId(resourceId),
      m_makeDocument(std::move(makeDocument)),
      m_makeFrame(std::move(makeFrame)),
      m_makeView(std::move(makeView)) {}

CSingleDocTemplate::~CSingleDocTemplate() { CloseAll(); }

CDocument* CSingleDocTemplate::OpenDocumentFile(const char* /*path*/, bool /*makeVisible*/) {
  // The objects can outlive the frame's window, for instance after the user closes it. In that
  // case everything is rebuilt below.
  if (m_pDocument != nullptr && m_pFrame != nullptr && m_pFrame->GetSafeHwnd() != 0) {
    // The single document is re-initialised in place.
    if (!m_pDocument->OnNewDocument()) return nullptr;
    m_pView->OnInitialUpdate();
    m_pFrame->OnUpdateFrameTitle();
    return m_pDocument.get();
  }
  CloseAll();
  // The document takes its untitled title before the frame exists: the caption stays the
  // application title until the view's initial update has run.
  m_pDocument = m_makeDocument();
  if (!m_pDocument->OnNewDocument()) {
    CloseAll();
    return nullptr;
  }
  m_pFrame = m_makeFrame();
  m_pFrame->m_pDocument = m_pDocument.get();
  if (!m_pFrame->LoadFrame(m_nResourceId)) {
    CloseAll();
    return nullptr;
  }
  m_pDocument->m_pFrame = m_pFrame.get();
  m_pView = m_makeView();
  m_pView->m_pDocument = m_pDocument.get();
  if (!m_pView->Create(m_pFrame.get())) {
    CloseAll();
    return nullptr;
  }
  // Must come before SetClientSize, which passes no size on while the frame has no active view.
  m_pFrame->SetActiveView(m_pView.get());
  // The view learns its size before its initial update, as a shown window does.
  const RECT client = m_pFrame->GetClientRect();
  m_pFrame->SetClientSize(client.right, client.bottom);
  // An existing main window is kept. Setting it before the initial update gives dialogs opened
  // there an owner, and lets a frame closed there post the quit.
  if (CWinApp* app = AfxGetApp(); app != nullptr && app->m_pMainWnd == nullptr) app->m_pMainWnd = m_pFrame.get();
  GetFrontend().FrameChanged(*m_pFrame);
  m_pView->OnInitialUpdate();
  // The initial update may have destroyed the frame's window; the document is returned even so.
  if (m_pFrame->GetSafeHwnd() != 0) m_pFrame->OnUpdateFrameTitle();
  return m_pDocument.get();
}

// Both windows are destroyed while view, frame and document all still exist, since their handlers
// may follow the links between them. The document is freed last because the other two point to it.
// Null checks let it run on a half-built set or twice.
void CSingleDocTemplate::CloseAll() {
  if (m_pFrame != nullptr) m_pFrame->DestroyWindow();
  if (m_pView != nullptr) m_pView->DestroyWindow();
  m_pView.reset();
  if (m_pFrame != nullptr) m_pFrame->SetActiveView(nullptr);
  m_pFrame.reset();
  m_pDocument.reset();
}

// --- Application -------------------------------------------------------------------

CWinApp::CWinApp() { g_app = this; }

CWinApp::~CWinApp() {
  // Released while g_app still points here, because the main frame's WM_DESTROY looks up the
  // application.
  m_pTemplate.reset();
  if (g_app == this) g_app = nullptr;
}

int CWinApp::ExitInstance() { return QuitExitCode(); }

int CWinApp::Run() {
  if (InitInstance()) RunMessageLoop();
  // Runs even when InitInstance fails, and before CloseAll, so the template's objects still exist
  // at this point.
  OnLoopEnded();
  if (m_pTemplate != nullptr) m_pTemplate->CloseAll();
  return ExitInstance();
}

void CWinApp::AddDocTemplate(std::unique_ptr<CSingleDocTemplate> tmpl) { m_pTemplate = std::move(tmpl); }

bool CWinApp::OnCmdMsg(UINT id) {
  if (id == ID_APP_EXIT) {
    OnAppExit();
    return true;
  }
  return false;
}

void CWinApp::OnAppExit() {
  // Sending WM_CLOSE leaves the decision to the main window's own handler; without a main window
  // the command does nothing.
  if (m_pMainWnd != nullptr) m_pMainWnd->SendMessage(WM_CLOSE);
}

}  // namespace tk
