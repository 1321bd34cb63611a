// The application framework over the toolkit: application object, single-document
// template, document, frame window, form view with data exchange, modal dialog.
#pragma once

#include <functional>
#include <memory>

#include "toolkit/resource.h"
#include "toolkit/toolkit.h"

namespace tk {

class CDocument;
class CFrameWnd;
class CView;
class CWinApp;

CWinApp* AfxGetApp();

// Data exchange toward (bSaveAndValidate false) or from the controls of a form or dialog.
class CDataExchange {
 public:
  CDataExchange(CWnd* dlg, bool saveAndValidate) : m_pDlgWnd(dlg), m_bSaveAndValidate(saveAndValidate) {}
  CWnd* m_pDlgWnd;
  bool m_bSaveAndValidate;
};
void DDX_Text(CDataExchange* pDX, UINT id, CString& value);

class CDocument {
 public:
  virtual ~CDocument() = default;
  virtual bool OnNewDocument();
  void SetTitle(const CString& title);  // updates the frame's caption
  const CString& GetTitle() const { return m_strTitle; }
  CFrameWnd* m_pFrame = nullptr;

 private:
  CString m_strTitle;
};

// A view: a child window of the frame. CFormView lays its controls out from a dialog
// template and exchanges data with them.
class CView : public CWnd {
 public:
  CDocument* GetDocument() const { return m_pDocument; }
  virtual void OnInitialUpdate() {}
  CDocument* m_pDocument = nullptr;
};

class CFormView : public CView {
 public:
  explicit CFormView(UINT dialogId);
  // Creates the controls of the dialog template inside the frame's client area.
  bool CreateForm(CFrameWnd* frame);
  void OnInitialUpdate() override;
  virtual void DoDataExchange(CDataExchange* pDX);
  bool UpdateData(bool saveAndValidate = true);
  // The base's size handling (the form's own rectangle follows the frame's client area).
  void OnSize(UINT type, int cx, int cy);
  UINT DialogId() const { return m_nDialogId; }

 private:
  UINT m_nDialogId;
};

class CFrameWnd : public CWnd {
 public:
  // Creates the frame from resource id: its menu, accelerators, caption.
  virtual bool LoadFrame(UINT resourceId);
  bool OnCmdMsg(UINT id) override;  // the view first, then the frame, then the application
  CView* GetActiveView() const { return m_pView; }
  void SetActiveView(CView* view) { m_pView = view; }
  void OnUpdateFrameTitle();  // "<document title> - <application title>"
  CDocument* m_pDocument = nullptr;

 protected:
  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  CView* m_pView = nullptr;
};

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT dialogId);
  // Shows the dialog modally through the frontend; returns IDOK or IDCANCEL.
  intptr_t DoModal();
  virtual void DoDataExchange(CDataExchange* pDX);
  UINT DialogId() const { return m_nDialogId; }

 private:
  UINT m_nDialogId;
};

// The one document template: makes the document, the frame and the view, in that order.
class CSingleDocTemplate {
 public:
  CSingleDocTemplate(UINT resourceId, std::function<std::unique_ptr<CDocument>()> makeDocument,
                     std::function<std::unique_ptr<CFrameWnd>()> makeFrame,
                     std::function<std::unique_ptr<CView>()> makeView);
  // Opens a new untitled document (or re-initialises the existing one) and runs the view's
  // initial update.
  CDocument* OpenDocumentFile(const char* path, bool makeVisible = true);
  CFrameWnd* Frame() const { return m_pFrame.get(); }
  CView* View() const { return m_pView.get(); }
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
  virtual bool InitInstance() { return true; }
  virtual int ExitInstance();
  // InitInstance, the message loop, ExitInstance; returns the exit code.
  int Run();
  void AddDocTemplate(std::unique_ptr<CSingleDocTemplate> tmpl);
  CSingleDocTemplate* GetFirstDocTemplate() const { return m_pTemplate.get(); }
  virtual bool OnCmdMsg(UINT id);
  void OnFileNew();
  const CString& CommandLine() const { return m_strCmdLine; }
  void SetCommandLine(const CString& line) { m_strCmdLine = line; }
  CWnd* m_pMainWnd = nullptr;

 protected:
  virtual const MessageMap* GetMessageMap() const { return nullptr; }

 private:
  CString m_strCmdLine;
  std::unique_ptr<CSingleDocTemplate> m_pTemplate;
};

}  // namespace tk
