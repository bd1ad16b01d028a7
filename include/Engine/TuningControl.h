#pragma once

#include "Engine/BoundedRegex.h"

#include <array>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class CachedText;

// The tree of named scene parameters: dotted paths ("Units.People.NumPeople")
// to leaves of one or more floats with step, bounds, kind and presets, read
// from the tuning text, written back in the same format, with callbacks
// ("links") bound to paths and called on every announced change.
class TuningControl
{
public:
    enum EValueKind
    {
        KindFloat = 0,
        KindInt = 1,
        KindBool = 2
    };

    // Most negative line number: a node that cannot be shown.
    static const int InvalidLine;

    class CPreset
    {
    public:
        CPreset(const std::string& name = std::string(), float value = 0.0f);

        std::string m_strName;
        float m_fValue;
    };

    // Step, bounds, kind, precision and presets shared by every value of a leaf.
    class CLeafInfo
    {
    public:
        CLeafInfo();
        void Reset();
        // Step exponent and precision as the kind allows them.
        void NormalizeForKind();

        int m_nStepExponent;
        int m_nPrecision;
        float m_fUpperBound;
        bool m_bUpperBoundSet;
        float m_fLowerBound;
        bool m_bLowerBoundSet;
        std::vector<CPreset> m_Presets;
        EValueKind m_eKind;
        bool m_bArray;
        bool m_bUnused;
    };

    // One value of a leaf.
    class CValue
    {
    public:
        CValue(float value, const CLeafInfo* info, bool presetsEnabled);

        float* GetValueAddress();
        void SetValue(float value);
        void Clamp();
        int FindPreset() const;
        std::string GetText() const;
        bool CommitText();
        void AppendChar(char c);
        bool SetShowPreset(bool on);
        bool IsModified() const;

        float m_fSavedValue;
        float m_fValue;
        bool m_bUsed;
        const CLeafInfo* m_pInfo;
        bool m_bShowPreset;
        bool m_bPresetsEnabled;
        std::string m_strText;
    };

    class CNode;

    // The editor's look, filled from its tuning keys. Colours are r, g, b, a.
    class CDrawStyle
    {
    public:
        CDrawStyle();

        float m_ActiveAdd[4];
        float m_Branches[4];
        float m_Leaves[4];
        float m_Values[4];
        float m_Details[4];
        float m_Background[4];
        float m_Filter[4];
        float m_Path[4];
        bool m_bBackground;
        float m_fBackgroundDisplX;
        float m_fBackgroundDisplY;
        int m_nTabShift;
        float m_fFontScale;
        float m_fPosX;
        float m_fPosY;
        // Lines farther than this from the cursor line are not drawn.
        int m_nShownLines;
    };

    // One line of the editor's list: the node on it, the element of an
    // array leaf (-1 for a node's own line) and the node's dotted path.
    class CLine
    {
    public:
        CLine(CNode* node = nullptr, int element = 0, const std::string& path = std::string());

        CNode* m_pNode;
        int m_nElement;
        std::string m_strPath;
    };

    class CNode
    {
    public:
        CNode();
        virtual ~CNode();

        virtual bool IsLeaf() const = 0;
        virtual void SetOpen(bool open);
        virtual bool IsOpen() const;
        virtual int GetLineCount() const = 0;
        virtual CLine GetLine(int index, const std::string& path) = 0;
        virtual void Save(FILE* file, const std::string& path) const = 0;
        virtual void SaveOpenState(FILE* file, const std::string& path) const = 0;
        virtual bool IsUnused() const = 0;
        virtual bool IsVisible() const = 0;
        virtual void MarkUnused() = 0;
        virtual void SetVisible(bool visible) = 0;

        void SetActive(bool active);
        bool IsActive() const;

        bool m_bOpen;
        bool m_bActive;
    };

    class CLeaf : public CNode
    {
    public:
        CLeaf();
        CLeaf(const CLeaf& other);
        CLeaf& operator=(const CLeaf& other);

        bool IsLeaf() const override;
        int GetLineCount() const override;
        CLine GetLine(int index, const std::string& path) override;
        // Queues the node's editor lines; line is the node's first line number.
        // Not virtual: the drawing lives in the editor library, above the tree's.
        void Draw(CachedText& text, const CDrawStyle& style, int line, int depth, const std::string& name,
                  int cursorLine, bool details);
        void Save(FILE* file, const std::string& path) const override;
        void SaveOpenState(FILE* file, const std::string& path) const override;
        bool IsUnused() const override;
        bool IsVisible() const override;
        void MarkUnused() override;
        void SetVisible(bool visible) override;

        void SetValues(const CLeafInfo& info, const std::vector<float>& values);
        void SetInfo(const CLeafInfo& info);
        float* GetValueAddress();
        std::vector<float> GetValues();
        void StepValue(int index, int direction);
        void ChangeStep(int direction);
        void InsertValue(int index);
        void RemoveValue(int index);
        bool IsModified() const;
        void SetActiveElement(int element);
        int GetActiveElement() const;
        bool IsArray() const;
        // Clears the unused mark without touching the used flags.
        void ClearUnused();

        CLeafInfo& GetInfo();
        const CLeafInfo& GetInfo() const;
        std::vector<CValue>& GetValueList();
        const std::vector<CValue>& GetValueList() const;

        bool m_bVisible;
        CLeafInfo m_Info;
        // Rebuilt in place by SetValues, so addresses handed out stay valid
        // while the count does not grow beyond the room the list has.
        std::vector<CValue> m_Values;
        int m_nActiveElement;

    private:
        void PointValuesAtInfo();
    };

    class CBranch : public CNode
    {
    public:
        typedef std::list<std::pair<std::string, CBranch>> BranchList;
        typedef std::list<std::pair<std::string, CLeaf>> LeafList;

        CBranch();
        CBranch(const CBranch& other) = default;
        CBranch& operator=(const CBranch& other) = default;
        ~CBranch() override;

        bool IsLeaf() const override;
        void SetOpen(bool open) override;
        bool IsOpen() const override;
        int GetLineCount() const override;
        CLine GetLine(int index, const std::string& path) override;
        // Queues the node's editor lines; line is the node's first line number.
        void Draw(CachedText& text, const CDrawStyle& style, int line, int depth, const std::string& name,
                  int cursorLine, bool details);
        void Save(FILE* file, const std::string& path) const override;
        void SaveOpenState(FILE* file, const std::string& path) const override;
        bool IsUnused() const override;
        bool IsVisible() const override;
        void MarkUnused() override;
        void SetVisible(bool visible) override;

        CBranch* FindBranch(const std::string& name);
        CLeaf* FindLeaf(const std::string& name);
        CLeaf* FindLeafByPath(const std::vector<std::string>& parts);
        CBranch* FindBranchByPath(const std::vector<std::string>& parts);
        void AddLeaf(const std::vector<std::string>& parts, const CLeafInfo& info, const std::vector<float>& values);
        void ApplyFilter(const std::vector<std::string>& parts);
        void ClearMatch();
        void OpenPath(const std::vector<std::string>& parts);
        int GetLineOfPath(const std::vector<std::string>& parts, int element);
        void SetOpenAll(bool open);
        void ClearActive();
        bool IsModified() const;
        void SetKeep();

        BranchList m_Branches;
        LeafList m_Leaves;
        bool m_bKeep;
        bool m_bMatch;

    private:
        // Children by name for the lookups; rebuilt when the lists changed behind it or the
        // branch was copied.
        void UpdateIndex();
        std::unordered_map<std::string, CBranch*> m_BranchIndex;
        std::unordered_map<std::string, CLeaf*> m_LeafIndex;
        const CBranch* m_pIndexedBy = nullptr;

    public:

    private:
        bool HasMatchBelow() const;
        void ApplyFilterFrom(const std::vector<std::string>& parts, size_t first);
        int GetLineOfPathFrom(const std::vector<std::string>& parts, size_t first, int element);
    };

    // Reads one line of the tuning text into the tree.
    class CStructLoader
    {
    public:
        explicit CStructLoader(CBranch* root);
        ~CStructLoader();
        CStructLoader(const CStructLoader&) = delete;
        CStructLoader& operator=(const CStructLoader&) = delete;

        // Paths deeper than this are refused: the tree is walked recursively.
        static constexpr size_t MaxPathDepth = 64;

        // Mode 0 skips the lines marked unused, 1 ignores the mark, 2 keeps it.
        bool ParseLine(const std::string& line, int mode);
        void Reset();
        const std::vector<std::string>& GetCursorPath() const;

        CBranch* m_pRoot;
        int m_nMode;
        CLeafInfo m_PendingInfo;
        std::vector<float> m_PendingValues;
        std::vector<std::string> m_PendingPath;
        std::string m_strPendingPresetName;
        std::vector<std::string> m_CursorPath;

        // Actions of the line grammar.
        void OnUnusedMark();
        void OnPathName(const char* first, const char* last);
        void OnArrayMark();
        void OnValue(double value);
        void OnInf();
        void OnStep(double step);
        void OnLowerBound(double value);
        void OnUpperBound(double value);
        void OnKindWord(const char* first, const char* last);
        void OnPrecision(int precision);
        void OnPresetName(const char* first, const char* last);
        void OnPresetValue(double value);
        void OnOpenStateMark();
        void StoreLeaf();
        void ApplyOpenState();
        void StoreCursorPath();
        bool IsPathDepthSane();

    private:
        struct CGrammar;
        CGrammar* m_pGrammar;
    };

    // The root and the scratch text every lookup reuses: finding a leaf that exists allocates
    // nothing once the scratch has held the longest name.
    class CTree
    {
    public:
        explicit CTree(CBranch* root);

        CLeaf* FindOrCreateLeaf(std::string_view path, bool array);
        bool Exists(std::string_view path);
        // The leaf at the dotted path, or null; as FindLeafByPath on the split path.
        CLeaf* FindLeaf(std::string_view path);

        CBranch* m_pRoot;
        std::vector<std::string> m_Parts;
        std::string m_Name;
    };

    // The editor's filter: names typed as "Name.Name." hide the parameters
    // whose paths do not match.
    class CVisibleFilter
    {
    public:
        explicit CVisibleFilter(CBranch* root = nullptr) : m_pRoot(root) {}

        void Clear();
        void AddChar(char c);
        void SetText(const std::string& text);
        void RemoveLastChar();
        void Apply();
        void Parse();
        void RebuildText();
        void AddPart(const std::string& part);

        CBranch* m_pRoot;
        std::vector<std::string> m_Parts;
        std::string m_strText;
    };

    // Observes every change announced by the editor.
    class CChangeHandler
    {
    public:
        virtual ~CChangeHandler();
        virtual void OnChange(const std::string& path, const float& value) = 0;
    };

    typedef std::function<void(float)> Handler1;
    typedef std::function<void(float, float)> Handler2;
    typedef std::function<void(float, float, float)> Handler3;
    typedef std::function<void(float, float, float, float)> Handler4;
    typedef std::function<void(float, float, float, float, float)> Handler5;

    // A link of N values: its handler and its paths in parameter order.
    template <size_t N, class Handler>
    struct CLinkRecord
    {
        Handler m_Handler;
        std::array<std::string, N> m_Paths;
    };

    TuningControl();
    virtual ~TuningControl();

    TuningControl(const TuningControl&) = delete;
    TuningControl& operator=(const TuningControl&) = delete;

    void SetChangeHandler(CChangeHandler* handler);
    CBranch& GetRoot();

    bool Exists(std::string_view path);
    float* GetValuePtr(std::string_view path);
    float* GetValuePtrWithDefault(float defaultValue, std::string_view path);
    CValue* GetValueEntryWithDefault(float defaultValue, std::string_view path);
    std::vector<float> GetValues(const std::string& path);

    void AddParameterLink(const std::string& path, const Handler1& handler);
    void AddParameterLink2(const std::string& path1, const std::string& path2, const Handler2& handler);
    void AddParameterLink3(const std::string& path1, const std::string& path2, const std::string& path3,
                           const Handler3& handler);
    void AddParameterLink4(const std::string& path1, const std::string& path2, const std::string& path3,
                           const std::string& path4, const Handler4& handler);
    void AddParameterLink5(const std::string& path1, const std::string& path2, const std::string& path3,
                           const std::string& path4, const std::string& path5, const Handler5& handler);

    void Notify(const std::string& path);
    void NotifyChange(const float& value, const std::string& path);
    void NotifyAll();

    void AddNameRemap(const std::string& pattern, const std::string& replacement);
    size_t GetNameRemapCount() const { return m_RemapRules.size(); }
    std::string RemapName(const std::string& name) const;
    void RemoveParameterLinks(const std::string& pattern);

    // A handler tagged with the object that bound it, so that the object can count
    // and drop its own links. Bind it as the handler: AddParameterLink(path, Owned(this, ...)).
    template <class Handler>
    struct COwnedHandler
    {
        const void* m_pOwner;
        Handler m_Handler;
        template <class... Values>
        void operator()(Values... values) const
        {
            m_Handler(values...);
        }
    };
    static Handler1 Owned(const void* owner, const Handler1& handler) { return COwnedHandler<Handler1>{owner, handler}; }
    static Handler2 Owned(const void* owner, const Handler2& handler) { return COwnedHandler<Handler2>{owner, handler}; }
    static Handler3 Owned(const void* owner, const Handler3& handler) { return COwnedHandler<Handler3>{owner, handler}; }
    static Handler4 Owned(const void* owner, const Handler4& handler) { return COwnedHandler<Handler4>{owner, handler}; }
    // The links whose handlers were tagged with the owner.
    size_t CountOwnedParameterLinks(const void* owner) const;
    void RemoveOwnedParameterLinks(const void* owner);

    bool IsModified();

    // Editor cursor.
    void MoveCursor(int delta);
    void SelectPath(const std::vector<std::string>& parts, int valueIndex);
    CNode* GetCursorNode() const;
    int GetCursorValueIndex() const;
    const std::string& GetCursorPath() const;
    int GetCursorLine() const;

    // The on-screen editor: one key press (a virtual-key code), drawing, style.
    void UpdateEditor(int code);
    void OpenAll(bool open);
    void DrawFilterText(CachedText& text, const CDrawStyle& style);
    void Draw(CachedText& text, const CDrawStyle& style);
    void ReadEditorStyle(CDrawStyle& style, const std::string& prefix);
    CVisibleFilter& GetFilter() { return m_Filter; }

    // Loading and saving.
    bool LoadFromResource() { return LoadFromResource(ControlFileResourceId); }
    // Another resource number is for tests with a damaged, empty or missing file.
    bool LoadFromResource(int resourceId);
    bool LoadFromFile(const std::string& fileName, int mode);
    bool Load(const std::string& fileName, int resourceId, int mode);
    bool LoadFromStorage(const std::string& fileName, int mode);
    bool Save(const std::string& fileName);
    void SaveCursor(FILE* file);

    static const int ControlFileResourceId = 108;

private:
    typedef std::multimap<std::string, Handler1> LinkTable1;
    typedef std::multimap<std::string, CLinkRecord<2, Handler2>> LinkTable2;
    typedef std::multimap<std::string, CLinkRecord<3, Handler3>> LinkTable3;
    typedef std::multimap<std::string, CLinkRecord<4, Handler4>> LinkTable4;
    typedef std::multimap<std::string, CLinkRecord<5, Handler5>> LinkTable5;

    struct CRemapRule
    {
        CBoundedRegex m_Pattern;
        std::string m_strReplacement;
        std::string m_strPattern;
    };

    float CurrentValue(const std::string& path);
    void NotifyRecords(const std::string& path);
    // Parses lines until the first one that fails; its number (from 1), or 0 when none failed.
    size_t ParseLines(const std::vector<std::string>& lines, int mode);
    void AfterLoad();

    template <class Record, class Table>
    void AddRecord(Table& table, const Record& record);
    template <class Record>
    void CallRecord(const Record& record);

public:
    CStructLoader* m_pLoader;
    CTree* m_pTree;
    CBranch m_Root;
    CChangeHandler* m_pChangeHandler;
    CNode* m_pCursorNode;
    int m_nCursorValueIndex;
    std::string m_strCursorPath;
    int m_nCursorLine;
    bool m_bDetails;
    CVisibleFilter m_Filter;

private:
    LinkTable1 m_Links1;
    LinkTable2 m_Links2;
    LinkTable3 m_Links3;
    LinkTable4 m_Links4;
    LinkTable5 m_Links5;
    std::vector<CRemapRule> m_RemapRules;
};

// Splits a dotted path at every "."; empty parts are kept.
std::vector<std::string> SplitTuningPath(const std::string& path);
