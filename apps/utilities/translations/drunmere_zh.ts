<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>Drunmere</name>
    <message>
        <source>Input Files</source>
        <translation>输入文件</translation>
    </message>
    <message>
        <source>Output Files</source>
        <translation>输出文件</translation>
    </message>
    <message>
        <source>Conversion progress</source>
        <translation>转换进度</translation>
    </message>
    <message>
        <source>    JPG quality: </source>
        <translation>    JPG压缩质量：</translation>
    </message>
    <message>
        <source>Select pno Files (Support Multiple Selection)</source>
        <translation>选择pno文件（支持多选）</translation>
    </message>
    <message>
        <source>pno File(*.pno)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>File Conversion Error</source>
        <translation>文件转换错误</translation>
    </message>
    <message>
        <source>File </source>
        <translation>文件 </translation>
    </message>
    <message>
        <source> Conversion Error:</source>
        <translation> 转换错误：</translation>
    </message>
    <message>
        <source>: File Format Error</source>
        <translation>：文件格式错误</translation>
    </message>
    <message>
        <source>: Save Jpg Error</source>
        <translation>：保存Jpg错误</translation>
    </message>
    <message>
        <source>Write Jpg File Error: </source>
        <translation>写入Jpg文件错误：</translation>
    </message>
</context>
<context>
    <name>DrunmereClass</name>
    <message>
        <source>Drunmere</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>选择文件</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>开始处理</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>    JPG压缩质量：85 </source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
